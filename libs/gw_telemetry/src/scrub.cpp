// The scrubbers: local names, words, texts, stack frames and whole events.
#include "gw_telemetry/telemetry.hpp"
#include "internal.hpp"

#include <core/utf8.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <mutex>

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace gw_telemetry {

namespace internal {

// Replaces names, paths, addresses and credentials that it recognises in crash events. An event is
// walked member by member: some members are erased whole, lists of allowed fields filter the
// contexts, source paths are shortened, and chosen texts are scrubbed word by word. A text first
// has the home directory replaced, then is split at separators, and its words pass in order
// through a follower that remembers a credential's name seen just before. The process-wide entry
// points use local names that are settled once and then kept; the versions in detail take them as
// arguments.
Decoded decode(std::string_view text, std::size_t at) {
    const std::size_t width = core::utf8::sequence_width(text.substr(at));
    // One byte is consumed even here, so callers looping over a text keep moving on.
    if (width == 0) return {0xFFFD, 1, false};
    static constexpr unsigned char k_lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = static_cast<unsigned char>(text[at]) & k_lead_mask[width];
    // Each continuation byte adds six bits: E2 80 A6 gives 2, then 0x80, then 0x2026.
    for (std::size_t k = 1; k < width; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    return {cp, width};
}

std::string to_text(std::string_view bytes) { return core::utf8::lossy(bytes); }

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Works on whole characters from both ends. An invalid byte stops the trimming, since it is not
// white space. For a text of nothing but white space the first loop reaches the end, the second
// does not run and the view is empty.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        Decoded d = decode(text, begin);
        if (!d.valid || !is_white_space(d.code)) break;
        begin += d.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        Decoded d = decode(text, start);
        // The length check catches stray continuation bytes: for "a" followed by a lone A0 byte,
        // the step back lands on "a", whose length of 1 does not reach the end.
        if (!d.valid || start + d.length != end || !is_white_space(d.code)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

} // namespace internal

namespace {

using internal::decode;
using internal::Decoded;

// Decides where words end. The characters ":", "=", "/" and "@" are not in the set, so URLs, paths
// and settings stay in one word for the checks that need them whole.
bool is_separator(char32_t c) {
    switch (c) {
    case U'"': case U'\'': case U'(': case U')': case U',': case U';': case U'<': case U'>':
    case U'[': case U']': case U'`': case U'{': case U'}':
        return true;
    default:
        return internal::is_white_space(c);
    }
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes of multi-byte characters lie above this range, so UTF-8 stays intact and offsets
        // in the lowered text match the original.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_ip_piece(std::string_view piece) {
    if (piece.empty() || piece.size() > 3) return false;
    for (char c : piece) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Needs exactly four pieces. A trailing dot leaves an empty fifth piece and fails the test, which
// is why scrub_word strips it first.
bool looks_like_ipv4(std::string_view h) {
    int pieces = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = h.find('.', start);
        std::string_view piece = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!is_ip_piece(piece)) return false;
        ++pieces;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return pieces == 4;
}

// Names of settings whose values are credentials, looked for (ASCII letters lowered, "-"
// read as "_") inside a key: "password", "X-Api-Key", "access_token", "client_secret".
constexpr std::string_view k_secret_names[] = {"password", "passwd", "secret", "token", "api_key",
                                               "apikey", "authorization", "credential", "private_key"};
// Schemes an Authorization value starts with; the credential follows them.
constexpr std::string_view k_auth_schemes[] = {"bearer", "basic", "digest", "negotiate", "token"};

std::string key_form(std::string_view key) {
    std::string out = lower_ascii(key);
    for (char& c : out) {
        if (c == '-') c = '_';
    }
    return out;
}

// Whether a key (a setting's or a header's name) names a credential: made of letters,
// digits, "_", "-" and "." only, and holding one of the secret names.
bool is_secret_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    const std::string form = key_form(key);
    for (std::string_view name : k_secret_names) {
        if (form.find(name) != std::string::npos) return true;
    }
    return false;
}

bool is_authorization_key(std::string_view key) { return key_form(key).find("authorization") != std::string::npos; }

bool is_auth_scheme(std::string_view word) {
    const std::string lower = lower_ascii(word);
    for (std::string_view scheme : k_auth_schemes) {
        if (lower == scheme) return true;
    }
    return false;
}

// Where a word sets a credential: the first "=" (not the word's first byte) whose key,
// from the word's start or its last "&", "?" or ";" before it, names one, with something
// after it ("token=abc", "?a=1&api_key=xyz"). npos when there is none.
std::size_t secret_assignment(std::string_view word) {
    for (std::size_t eq = word.find('='); eq != std::string_view::npos; eq = word.find('=', eq + 1)) {
        // A leading "=" has no key before it, and eq - 1 below would wrap around; a trailing one
        // has no value.
        if (eq == 0 || eq + 1 == word.size()) continue;
        // In "?a=1&api_key=xyz" the first "=" has the key "a" and is passed over. For the second,
        // at offset 12, the last mark before it is the "&" at 4, so the key is "api_key".
        std::size_t start = word.find_last_of("&?;", eq - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        if (is_secret_key(word.substr(start, eq - start))) return eq;
    }
    return std::string_view::npos;
}

// Guards the cell below, which is filled once, by detection or by set_local_names, whichever comes
// first.
std::mutex LOCAL_NAMES_MUTEX;
std::optional<LocalNames> LOCAL_NAMES;

// The reference outlives the lock. That works because a filled cell is not written again;
// replacing the names later would break readers.
const LocalNames& local_names() {
    std::lock_guard lock(LOCAL_NAMES_MUTEX);
    if (!LOCAL_NAMES) LOCAL_NAMES = LocalNames::detect();
    return *LOCAL_NAMES;
}

void erase(nlohmann::json& object, std::string_view key) {
    if (object.is_object()) object.erase(std::string(key));
}

void scrub_member_text(nlohmann::json& object, std::string_view key, const LocalNames& names) {
    if (!object.is_object()) return;
    auto it = object.find(std::string(key));
    if (it != object.end() && it->is_string()) *it = detail::scrub_text(it->get<std::string>(), names);
}

void scrub_stacks(nlohmann::json& holder, const LocalNames& names) {
    if (!holder.is_object()) return;
    for (const char* key : {"stacktrace", "raw_stacktrace"}) {
        auto it = holder.find(key);
        if (it != holder.end()) detail::scrub_stack(*it, names);
    }
}

// The "values" list of an interface given as {"values": [...]} (or as a bare list).
nlohmann::json* values_of(nlohmann::json& event, std::string_view key) {
    // The result points into the event itself, so changes made through it edit the event; it must
    // not be kept while members are added to or erased from its parent.
    auto it = event.find(std::string(key));
    if (it == event.end()) return nullptr;
    if (it->is_array()) return &*it;
    if (it->is_object()) {
        auto values = it->find("values");
        if (values != it->end() && values->is_array()) return &*values;
    }
    return nullptr;
}

// The named fields of the context kinds that carry free-form extra keys besides them.
const std::initializer_list<const char*> k_device_fields = {
    "type", "name", "family", "model", "model_id", "arch", "battery_level", "orientation", "manufacturer", "brand",
    "screen_resolution", "screen_height_pixels", "screen_width_pixels", "screen_density", "screen_dpi", "online",
    "charging", "low_memory", "simulator", "memory_size", "free_memory", "usable_memory", "storage_size",
    "free_storage", "external_storage_size", "external_free_storage", "boot_time", "timezone", "processor_count",
    "cpu_description", "processor_frequency", "device_type", "battery_status", "device_unique_identifier",
    "supports_vibration", "supports_accelerometer", "supports_gyroscope", "supports_audio", "supports_location_service"};
const std::initializer_list<const char*> k_os_fields = {"type", "name", "version", "build", "kernel_version", "rooted",
                                                         "raw_description"};
const std::initializer_list<const char*> k_runtime_fields = {"type", "name", "version", "raw_description"};
const std::initializer_list<const char*> k_app_fields = {"type", "app_start_time", "device_app_hash", "build_type",
                                                          "app_identifier", "app_name", "app_version", "app_build",
                                                          "app_memory", "in_foreground"};

// Copies only the listed fields, so unknown extra keys drop out; a context that is no object gives
// an empty object.
nlohmann::json keep_named(const nlohmann::json& context, std::initializer_list<const char*> fields) {
    nlohmann::json out = nlohmann::json::object();
    for (const char* field : fields) {
        auto it = context.find(field);
        if (it != context.end()) out[field] = *it;
    }
    return out;
}

void scrub_contexts(nlohmann::json& contexts) {
    if (!contexts.is_object()) return;
    nlohmann::json out = nlohmann::json::object();
    for (auto& [name, context] : contexts.items()) {
        // A context's own "type" wins over its name: one named "phone" with the type "device" is
        // filtered as a device yet stays under "phone".
        std::string kind = name;
        if (context.is_object()) {
            auto type = context.find("type");
            if (type != context.end() && type->is_string()) kind = type->get<std::string>();
        }
        if (kind == "device") {
            nlohmann::json kept = keep_named(context, k_device_fields);
            for (const char* field : {"name", "timezone", "boot_time"}) kept.erase(field);
            out[name] = std::move(kept);
        } else if (kind == "os") {
            out[name] = keep_named(context, k_os_fields);
        } else if (kind == "runtime") {
            out[name] = keep_named(context, k_runtime_fields);
        } else if (kind == "app") {
            nlohmann::json kept = keep_named(context, k_app_fields);
            kept.erase("device_app_hash");
            out[name] = std::move(kept);
        } else if (name == k_toolchain_context) {
            // Matched by name, and reached only when no earlier kind claimed it, so a toolchain
            // context with the type "os" would be filtered as one.
            out[name] = context;
        }
        // browser, trace, gpu, otel, response and every other custom context go.
    }
    contexts = std::move(out);
}

} // namespace

// The home "/home/anna/" gives the home "/home/anna" and the user "anna"; "/" is stripped to
// nothing and sets neither.
LocalNames LocalNames::from(std::optional<std::string_view> home_dir, std::optional<std::string_view> node_name) {
    LocalNames names;
    if (home_dir) {
        std::string home = internal::to_text(*home_dir);
        while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.pop_back();
        if (home.size() >= 2) {
            std::size_t cut = home.find_last_of("/\\");
            std::string user = cut == std::string::npos ? home : home.substr(cut + 1);
            // scrub_word looks for names anywhere inside a word, so a name of one or two letters
            // would hit ordinary words. "/home/al" therefore keeps its home but sets no user.
            if (user.size() >= 3) names.user = std::move(user);
            names.home = std::move(home);
        }
    }
    if (node_name) {
        std::string host = internal::to_text(*node_name);
        // Only the first label is kept: "build7.example.org" gives "build7", which also matches
        // inside the full name.
        host = host.substr(0, host.find('.'));
        if (host.size() >= 3) names.host = std::move(host);
    }
    return names;
}

LocalNames LocalNames::detect() {
    std::optional<std::string> home;
    if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else {
        // pw_dir points into this buffer, so it has to be copied to home before the block ends.
        std::array<char, 4096> buffer{};
        passwd entry{};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    std::optional<std::string> node;
    utsname uts{};
    if (uname(&uts) == 0) node = uts.nodename;
    return from(home ? std::optional<std::string_view>(*home) : std::nullopt,
                node ? std::optional<std::string_view>(*node) : std::nullopt);
}

namespace detail {

// The first check that matches decides, so their order matters. A URL also holds slashes and is
// tested before the paths to get its own mark. A match replaces the whole word, except that
// settings and secrets keep the text before the "=".
std::string scrub_word(std::string_view word, const LocalNames& names) {
    if (word.empty()) return {};
    const std::string lower = lower_ascii(word);
    if (lower.find("://") != std::string::npos) return "<url>";
    // scrub_text has turned the home directory into "~" by now, so this catches paths under it.
    if (word.front() == '~') return "<path>";
    if (word.find('\\') != std::string_view::npos) return "<path>";
    // Words of up to three bytes pass, so "n/a" and "I/O" stay readable.
    if (word.find('/') != std::string_view::npos && word.size() > 3) return "<path>";
    if (std::size_t at = word.find('@'); at != std::string_view::npos && at > 0 &&
                                         word.substr(at + 1).find('.') != std::string_view::npos)
        return "<email>";
    // A key made only of capitals, digits and underscores is taken for an environment setting,
    // whatever its name says: "EDITOR=vi" becomes "EDITOR=<redacted>".
    if (std::size_t eq = word.find('='); eq != std::string_view::npos && eq > 0) {
        bool setting = true;
        for (char c : word.substr(0, eq)) {
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_')) setting = false;
        }
        if (setting) return std::string(word.substr(0, eq)) + "=<redacted>";
    }
    // Whatever follows in the word goes too, so "?a=1&api_key=x&b=2" becomes
    // "?a=1&api_key=<redacted>".
    if (std::size_t eq = secret_assignment(word); eq != std::string_view::npos)
        return std::string(word.substr(0, eq)) + "=<redacted>";
    std::string_view h = lower;
    while (!h.empty() && (h.back() == ':' || h.back() == '.')) h.remove_suffix(1);
    h = h.substr(0, h.find(':'));
    if (looks_like_ipv4(h)) return "<ip>";
    for (std::string_view suffix : {".local", ".kestrafin", ".lan", ".internal"}) {
        if (h.ends_with(suffix)) return "<host>";
    }
    // A name inside a longer word replaces the whole word: with the user "anna", "anna-laptop"
    // becomes "<user>" unless the host name matched first.
    if (names.host && lower.find(lower_ascii(*names.host)) != std::string::npos) return "<host>";
    if (names.user && lower.find(lower_ascii(*names.user)) != std::string::npos) return "<user>";
    return std::string(word);
}

namespace {

// The words after a credential's name: "password: x", "Token = x", "\"api_key\":\"x\"",
// "Authorization: Bearer x", "Bearer x". The value, the next word that is not empty, becomes
// "<redacted>"; after an authorization key a scheme word stays and the word after it goes.
class SecretFollower {
public:
    // Takes the words of one text in order. An empty word comes from two separators in a row and
    // leaves the state alone. In a quoted "api_key":"x" the word api_key sets m_key, the lone ":"
    // turns that into a pending value, and x comes out as "<redacted>".
    std::string scrub(std::string_view word, const LocalNames& names) {
        if (word.empty()) return {};
        if (m_pending == Pending::scheme_or_value && is_auth_scheme(word)) {
            m_pending = Pending::value;
            return std::string(word);
        }
        if (m_pending != Pending::none) {
            m_pending = Pending::none;
            m_key = Key::none;
            return "<redacted>";
        }
        if (m_key != Key::none && (word == ":" || word == "=")) {
            m_pending = m_key == Key::authorization ? Pending::scheme_or_value : Pending::value;
            m_key = Key::none;
            return std::string(word);
        }
        // Any other word after a bare name ends the wait: in "token expired" the second word is
        // treated as plain text.
        m_key = Key::none;
        std::string out = detail::scrub_word(word, names);
        const std::size_t assigned = secret_assignment(word);
        std::string_view key = word;
        while (!key.empty() && (key.back() == ':' || key.back() == '=')) key.remove_suffix(1);
        if (assigned != std::string_view::npos) {
            // "Authorization=Bearer" leaves the credential in the next word.
            if (is_auth_scheme(word.substr(assigned + 1))) m_pending = Pending::value;
        } else if (key.size() < word.size() && is_secret_key(key)) {
            m_pending = is_authorization_key(key) ? Pending::scheme_or_value : Pending::value;
        } else if (key.size() == word.size() && is_secret_key(key)) {
            // A bare name may still be followed by a lone ":" or "=", so only the name is
            // remembered for now.
            m_key = is_authorization_key(key) ? Key::authorization : Key::other;
        } else if (lower_ascii(key) == "bearer") {
            // "bearer" is not among the secret names, so it needs its own case when no key comes
            // before it.
            m_pending = Pending::value;
        }
        return out;
    }

private:
    enum class Pending { none, value, scheme_or_value };
    enum class Key { none, other, authorization };
    Pending m_pending = Pending::none;
    Key m_key = Key::none;
};

} // namespace

// The home directory is replaced first, over the whole text, because a home with a space in it
// would be split between words and no longer be found. "open /home/anna/x.txt" turns into "open
// ~/x.txt" and then into "open <path>".
std::string scrub_text(std::string_view input, const LocalNames& names) {
    std::string text(input);
    if (names.home) {
        std::string replaced;
        std::size_t from = 0;
        for (;;) {
            // The home must not be empty, or this search would find the same place for ever;
            // LocalNames::from sets only homes of at least two bytes.
            std::size_t at = text.find(*names.home, from);
            if (at == std::string::npos) break;
            replaced.append(text, from, at - from).append("~");
            from = at + names.home->size();
        }
        replaced.append(text, from);
        text = std::move(replaced);
    }
    std::string out;
    SecretFollower follower;
    std::size_t word_start = 0;
    for (std::size_t i = 0; i < text.size();) {
        Decoded d = decode(text, i);
        if (d.valid && is_separator(d.code)) {
            out += follower.scrub(std::string_view(text).substr(word_start, i - word_start), names);
            out.append(text, i, d.length);
            word_start = i + d.length;
        }
        i += d.length;
    }
    out += follower.scrub(std::string_view(text).substr(word_start), names);
    // Counted in characters and applied after scrubbing, so the cut cannot shorten a name before
    // it is recognised. A text of 400 characters stays as it is; with a 401st, the first 400 and
    // an ellipsis come out.
    constexpr std::size_t limit = 400;
    std::size_t count = 0;
    for (std::size_t i = 0; i < out.size();) {
        if (count == limit) return out.substr(0, i) + "\xE2\x80\xA6";
        i += decode(out, i).length;
        ++count;
    }
    return out;
}

// Shortens a path to the part from the directory above its last "src", or else to its last piece:
// "/home/anna/app/src/ui/x.cpp" gives "app/src/ui/x.cpp" and "/tmp/x.cpp" gives "x.cpp". A URL
// loses its query and fragment; a file URL is then handled as a plain path, while others keep
// their scheme and host.
std::string relative_source(std::string_view path) {
    if (std::size_t sep = path.find("://"); sep != std::string_view::npos) {
        std::string_view scheme = path.substr(0, sep);
        std::string_view rest = path.substr(sep + 3);
        rest = rest.substr(0, rest.find_first_of("#?"));
        if (scheme == "file") return relative_source(rest);
        std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        std::string_view tail = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        // A user name and password before the host ("user:secret@host") never leave.
        if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        // What follows "@fs/" is treated as a file path and shortened like one:
        // "@fs/home/anna/app/src/x.ts" becomes "app/src/x.ts" after the host.
        if (tail.starts_with("@fs/"))
            return std::string(scheme) + "://" + std::string(authority) + "/" + relative_source(tail.substr(4));
        if (slash == std::string_view::npos) return std::string(scheme) + "://" + std::string(authority);
        return std::string(scheme) + "://" + std::string(authority) + "/" + std::string(tail);
    }
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t cut = path.find_first_of("/\\", start);
        std::string_view piece = path.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    if (pieces.empty()) return {};
    // Runs from the end and stops before index 0, since a "src" with nothing above it has no
    // directory to start from: "src/x.cpp" gives just "x.cpp".
    for (std::size_t i = pieces.size(); i-- > 1;) {
        if (pieces[i] == "src") {
            std::string out;
            for (std::size_t k = i - 1; k < pieces.size(); ++k) {
                if (!out.empty()) out += '/';
                out += pieces[k];
            }
            return out;
        }
    }
    return std::string(pieces.back());
}

void scrub_stack(nlohmann::json& stacktrace, const LocalNames& names) {
    if (!stacktrace.is_object()) return;
    stacktrace.erase("registers");
    auto frames = stacktrace.find("frames");
    if (frames == stacktrace.end() || !frames->is_array()) return;
    for (auto& frame : *frames) {
        if (!frame.is_object()) continue;
        for (const char* key : {"abs_path", "package", "vars", "pre_context", "post_context", "context_line"})
            frame.erase(key);
        // The file name is shortened rather than removed, so a frame can still be matched to its
        // source.
        auto filename = frame.find("filename");
        if (filename != frame.end() && filename->is_string()) *filename = relative_source(filename->get<std::string>());
        // A page's function names are its own text, and a native one may name a path.
        for (const char* key : {"function", "symbol", "module"}) scrub_member_text(frame, key, names);
    }
}

// Works on its own copy and returns it. An event that is no object comes back unchanged, since
// erasing by key would throw on it.
nlohmann::json scrub_event(nlohmann::json event, const LocalNames& names, const std::optional<std::string>& install_id) {
    if (!event.is_object()) return event;
    for (const char* key : {"server_name", "request", "extra", "modules", "breadcrumbs", "template", "debug_meta"})
        event.erase(key);
    // Whatever the event said about the user goes in both cases; only the install id can take its
    // place.
    if (install_id) {
        event["user"] = nlohmann::json{{"id", *install_id}};
    } else {
        event.erase("user");
    }
    if (auto tags = event.find("tags"); tags != event.end()) {
        nlohmann::json kept = nlohmann::json::object();
        // Tags that are no object, such as a list of pairs, end up as an empty object.
        if (tags->is_object() && tags->contains("surface")) kept["surface"] = (*tags)["surface"];
        *tags = std::move(kept);
    }
    for (const char* key : {"culprit", "transaction", "message"}) scrub_member_text(event, key, names);
    // A message given in its object form ({"message", "formatted", "params"}) is a log entry.
    for (const char* key : {"logentry", "message"}) {
        auto entry = event.find(key);
        if (entry == event.end() || !entry->is_object()) continue;
        scrub_member_text(*entry, "message", names);
        scrub_member_text(*entry, "formatted", names);
        // The parameters can repeat values that scrubbing has just taken out of the formatted
        // text.
        entry->erase("params");
    }
    if (nlohmann::json* values = values_of(event, "exception")) {
        for (auto& exception : *values) {
            if (!exception.is_object()) continue;
            // The type and module of a page's error are the page's text; they are scrubbed
            // as the value is.
            for (const char* key : {"type", "value", "module"}) scrub_member_text(exception, key, names);
            scrub_stacks(exception, names);
            if (auto mechanism = exception.find("mechanism"); mechanism != exception.end() && mechanism->is_object()) {
                mechanism->erase("data");
                scrub_member_text(*mechanism, "description", names);
            }
        }
    }
    if (nlohmann::json* values = values_of(event, "threads")) {
        for (auto& thread : *values) {
            erase(thread, "name");
            scrub_stacks(thread, names);
        }
    }
    // A stack may also hang on the event itself, outside its exceptions and threads.
    if (auto stacktrace = event.find("stacktrace"); stacktrace != event.end()) scrub_stack(*stacktrace, names);
    if (auto contexts = event.find("contexts"); contexts != event.end()) scrub_contexts(*contexts);
    return event;
}

} // namespace detail

std::string scrub_text(std::string_view text) { return detail::scrub_text(text, local_names()); }

nlohmann::json scrub_event(nlohmann::json event) {
    return detail::scrub_event(std::move(event), local_names(), internal::install_id());
}

// Takes effect only while the cell is empty, so it has to run before the first process-wide scrub,
// which would otherwise detect the names itself.
void internal::set_local_names(LocalNames names) {
    std::lock_guard lock(LOCAL_NAMES_MUTEX);
    if (!LOCAL_NAMES) LOCAL_NAMES = std::move(names);
}

} // namespace gw_telemetry
