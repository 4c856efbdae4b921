// "account.json": the stored session, read strictly, replaced atomically and durably,
// and checked to have kept mode 0600 (it holds the session token).
#include "account/account_manager.hpp"

#include <core/json_read.hpp>
#include <core/json_write.hpp>
#include <core/log.hpp>
#include <core/utf8.hpp>
#include <gw_fs/read_file.hpp>
#include <gw_fs/write_atomic.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace account {
namespace {

namespace json = core::json;

// Walks the text one sequence at a time. A width of 0 marks bytes that form no valid sequence and
// must end the loop at once, since removing nothing would repeat the same step for good. Empty
// text is valid.
bool valid_utf8(std::string_view text) {
    while (!text.empty()) {
        std::size_t width = core::utf8::sequence_width(text);
        if (width == 0) return false;
        text.remove_prefix(width);
    }
    return true;
}

// Reader for the "user" key, handed to `read_record` by `parse_file`. The list binds each key to a
// field of the local `user`, which is returned only when the whole record was read; on a failure
// the half-filled user is dropped and the reader's error goes up unchanged.
json::Result<AccountUser> read_user(const json::Value& value) {
    AccountUser user;
    auto read = json::read_record(value, "AccountUser",
                                  {json::required("id", user.id), json::required("name", user.name),
                                   json::required("email", user.email),
                                   json::required("email_verified", user.email_verified),
                                   json::optional("image", user.image)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    return user;
}

} // namespace

std::expected<AccountFile, std::string> parse_file(std::string_view text) {
    // Refusing duplicate keys means a file with two "token" entries fails to parse, instead of one
    // of them being picked silently.
    auto value = json::parse(text, json::ParseOptions{json::DuplicateKeys::refuse});
    if (!value) return std::unexpected(value.error().text());
    AccountFile file;
    // Unknown keys are ignored, so a file with additional keys still loads. A missing
    // "site_origin" is accepted here, and `initial_state` then takes the configured site.
    auto read = json::read_record(*value, "AccountFile",
                                  {json::required("token", file.token),
                                   json::required("user", file.user, read_user),
                                   json::optional("checked_at_ms", file.checked_at_ms),
                                   json::optional("site_origin", file.site_origin)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(read.error().text());
    return file;
}

LoadedFile read_file(const std::filesystem::path& path) {
    // Only a regular file within the limit is read: at start-up this runs on the main
    // thread, which a FIFO would stop for good and a device fill without end.
    auto text = gw_fs::read_regular_file(path, file_max_bytes);
    // Text that is not UTF-8 ends as `none`, like a missing file, so `initial_state` signs out
    // without a warning. Only valid UTF-8 that fails in `parse_file` becomes `unparsable` and
    // carries an error text.
    if (!text || !valid_utf8(*text)) return {};
    auto file = parse_file(*text);
    if (!file) return {LoadedFile::Kind::unparsable, {}, std::move(file).error()};
    return {LoadedFile::Kind::parsed, std::move(*file), {}};
}

std::string file_text(const AccountFile& file) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["token"] = file.token;
    out["user"] = to_json(file.user);
    // The two optional fields differ on disk: an absent check time is written as null, while an
    // absent site origin leaves its key out altogether.
    out["checked_at_ms"] = file.checked_at_ms ? nlohmann::ordered_json(*file.checked_at_ms) : nullptr;
    if (file.site_origin) out["site_origin"] = *file.site_origin;
    json::Writer w(json::Layout::pretty);
    w.value(out);
    auto text = std::move(w).finish();
    return text ? std::move(*text) : std::string();
}

std::expected<void, std::string> save_file(const std::filesystem::path& path, const AccountFile& file) {
    std::error_code ec;
    // A bare file name has no parent, so there is no directory to create. Directories that already
    // exist are no error.
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
    auto written = gw_fs::write_atomic(path, file_text(file), std::nullopt, gw_fs::Durability::durable);
    if (!written) return std::unexpected(written.error().text());
    // `lstat` looks at the entry itself and does not follow a symbolic link. The mask 07777 takes
    // in the set-id and sticky bits besides the nine permission bits, so 0640 and 04600 both fail.
    // The write has already happened by then: an error from here does not mean that the old file
    // is still in place.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    if ((st.st_mode & 07777) != 0600) return std::unexpected(path.string() + " did not retain mode 0600");
    return {};
}

void delete_file(const std::filesystem::path& path) {
    // A file that is already gone counts as deleted, so a repeated call is harmless. Any other
    // failure is only logged, and the caller does not learn of it.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    core::log::warn(log_target, "could not delete account.json",
                    {{"err", std::error_code(errno, std::generic_category()).message()}});
}

} // namespace account
