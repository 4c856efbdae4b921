// Reading, writing and verifying web-bundle manifests.
#include "web_update/manifest.hpp"

#include <bundled_gw/signature.hpp>
#include <core/base64.hpp>
#include <core/json_write.hpp>
#include <core/semver.hpp>
#include <util/text.hpp>

namespace web_update {
namespace json = core::json;

namespace {

// The seconds and nanoseconds are read into unsigned variables, so a time before 1970 has no form
// here; listing_json refuses to write one for the same reason.
json::Result<FileTime> read_time(const json::Value& value) {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    auto read = json::read_record(value, "SystemTime",
                                  {json::required("secs_since_epoch", secs), json::required("nanos_since_epoch", nanos)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    // The nanoseconds must stay under one second: 999'999'999 passes, 1'000'000'000 is refused and
    // not carried into the seconds. The bound on the seconds keeps the cast below from turning a
    // huge value into a negative time.
    if (nanos >= 1'000'000'000u || secs > static_cast<std::uint64_t>(INT64_MAX))
        return std::unexpected(json::Error{"overflow deserializing SystemTime"});
    return FileTime{static_cast<std::int64_t>(secs), nanos};
}

// Parsing and converting are two steps with separate errors; both come back as plain text, so the
// caller need not tell malformed JSON from JSON of the wrong shape.
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
    // An object that names a key twice is refused, so no choice has to be made between two values
    // that disagree.
    auto value = json::parse(text, {json::DuplicateKeys::refuse});
    if (!value) return std::unexpected(value.error().text());
    auto read = json::read<T>(*value);
    if (!read) return std::unexpected(read.error().text());
    return std::move(*read);
}

} // namespace

// The read_json overloads differ in their Tag argument, as C++ cannot choose an overload by its
// return type. Unknown keys are passed over, so a document with extra fields still reads.
json::Result<Stamp> read_json(const json::Value& value, json::Tag<Stamp>) {
    Stamp stamp;
    auto read = json::read_record(value, "Stamp",
                                  {json::required("version", stamp.version), json::required("build", stamp.build),
                                   json::required("fingerprint", stamp.fingerprint)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    return stamp;
}

// The modification time is a note about a file on this disk, so it may be missing; check_bundle
// clears whatever a downloaded manifest carries there.
json::Result<FileEntry> read_json(const json::Value& value, json::Tag<FileEntry>) {
    FileEntry entry;
    auto read = json::read_record(value, "FileEntry",
                                  {json::required("sha256", entry.sha256), json::required("size", entry.size),
                                   json::optional("cached_modified", entry.cached_modified, read_time)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    return entry;
}

// Serves two sources through read_manifest: the signed manifest from the release host and the
// listing kept in the store. A change to the required fields therefore also affects listings
// already on disk.
json::Result<Manifest> read_json(const json::Value& value, json::Tag<Manifest>) {
    Manifest manifest;
    auto read = json::read_record(value, "Manifest",
                                  {json::required("version", manifest.version), json::required("build", manifest.build),
                                   json::required("fingerprint", manifest.fingerprint),
                                   json::required("files", manifest.files)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    return manifest;
}

// The manifest and signature stay base64 text here and are decoded in verify. The rollout lies
// beside the manifest, so it can change without the manifest being signed again.
json::Result<Envelope> read_json(const json::Value& value, json::Tag<Envelope>) {
    Envelope envelope;
    // "rollout" is kept whatever it holds, null included.
    std::optional<json::Value> rollout;
    auto read = json::read_record(value, "Envelope",
                                  {json::required("manifest", envelope.manifest),
                                   json::required("signature", envelope.signature),
                                   {"rollout", json::Presence::defaulted,
                                    [&rollout](const json::Value& v) -> json::Status {
                                        rollout = v;
                                        return {};
                                    }}},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    envelope.rollout = std::move(rollout);
    return envelope;
}

std::expected<Envelope, std::string> read_envelope(std::string_view text) { return read_text<Envelope>(text); }
std::expected<Manifest, std::string> read_manifest(std::string_view text) { return read_text<Manifest>(text); }

// Writes the form that read_manifest reads back. A file without a recorded time gets no
// cached_modified key at all.
std::expected<std::string, std::string> listing_json(const Manifest& listing) {
    json::Writer w;
    w.begin_object();
    w.field("version", listing.version);
    w.field("build", listing.build);
    w.field("fingerprint", listing.fingerprint);
    w.key("files");
    w.begin_object();
    for (const auto& [path, entry] : listing.files) {
        w.key(path);
        w.begin_object();
        w.field("sha256", entry.sha256);
        w.field("size", entry.size);
        if (entry.cached_modified) {
            // One file dated before 1970 fails the whole listing. Cast to unsigned, -1 second
            // would become 18446744073709551615, which read_time refuses, so the listing could not
            // be read again.
            if (entry.cached_modified->secs < 0) return std::unexpected(std::string("SystemTime must be later than UNIX_EPOCH"));
            w.key("cached_modified");
            w.begin_object();
            w.field("secs_since_epoch", static_cast<std::uint64_t>(entry.cached_modified->secs));
            w.field("nanos_since_epoch", static_cast<std::uint64_t>(entry.cached_modified->nanos));
            w.end_object();
        }
        w.end_object();
    }
    w.end_object();
    w.end_object();
    auto text = std::move(w).finish();
    if (!text) return std::unexpected(std::move(text).error().message);
    return std::move(*text);
}

// Returns the decoded manifest only once its signature holds, so the caller parses the very bytes
// that were signed. The start of each error text names the part that failed.
std::expected<std::string, std::string> verify(std::string_view pubkey, const Envelope& envelope) {
    auto manifest = core::base64::decode(envelope.manifest);
    if (!manifest) return std::unexpected("manifest: " + manifest.error());
    // White space around the signature, such as a line end, is cut before decoding; the manifest
    // field gets no such trimming.
    auto signature_bytes = core::base64::decode(util::trim_white_space(envelope.signature));
    if (!signature_bytes) return std::unexpected("signature: " + signature_bytes.error());
    std::string signature_text(signature_bytes->begin(), signature_bytes->end());
    if (!util::is_utf8(signature_text)) return std::unexpected(std::string("signature: invalid utf-8 sequence"));
    // The key is decoded on each call, so a malformed one shows up as an error of the update check
    // and not when Inner is built.
    auto key = bundled_gw::minisign::PublicKey::decode(pubkey);
    if (!key) return std::unexpected("updater pubkey: " + key.error());
    auto signature = bundled_gw::minisign::Signature::decode(signature_text);
    if (!signature) return std::unexpected("signature: " + signature.error());
    std::string bytes(manifest->begin(), manifest->end());
    if (auto checked = bundled_gw::minisign::verify(*key, *signature, bytes); !checked)
        return std::unexpected("web bundle signature check failed: " + checked.error());
    return bytes;
}

// Versions compare by semantic version order, so 0.1.10 is newer than 0.1.9. Equal versions give
// false, and so does a text on either side that does not parse.
bool newer(std::string_view a, std::string_view b) {
    auto x = core::SemVer::parse(a);
    auto y = core::SemVer::parse(b);
    return x && y && core::SemVer::total(*x, *y) > 0;
}

} // namespace web_update
