// Argument reading, the order of checks and the replies of the installer's GitHub commands.
#include "plugin_github/commands.hpp"

#include <hosts/data_dir.hpp>

#include <core/result.hpp>
#include <core/runtime.hpp>
#include <core/utf8.hpp>

#include <exception>

namespace plugin_github {

namespace {

using kestrafin::CommandCall;
using kestrafin::CommandId;
using kestrafin::CommandOutcome;
using ServicesPtr = std::shared_ptr<const Services>;

// The value is an `ordered_json`, so its keys go out in the order the caller assigned them; the
// tests compare that text exactly.
CommandOutcome reply(const nlohmann::ordered_json& value) { return kestrafin::JsonBody{value.dump()}; }
CommandOutcome reject(const GithubError& e) { return std::unexpected(kestrafin::Rejection{e.to_json()}); }
GithubError invalid(std::string message) { return GithubError{Code::invalid, std::move(message), {}, {}}; }

// Rethrows the captured exception so that its type can be matched. `e` must not be null:
// `std::rethrow_exception` needs a real exception, which `std::current_exception()` gives inside
// the catch blocks that call this.
std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "the task did not complete";
    }
}

// Makes a new store on each call, so the data directory is asked for each time. The protector is
// dereferenced here and must therefore be set in `Services` before a token command runs.
TokenStore token_store(const Services& s) { return TokenStore(s.data_dir(), *s.protector); }

// The result is a view into the caller's text and must not outlive it. Text made only of blanks
// gives an empty view, which `token_form_ok` then refuses.
std::string_view trim(std::string_view v) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    return v;
}

// Accepts 1 to 512 bytes of visible ASCII, so no space or line break can reach the request header.
// Bytes from 0x80 up fail whether `char` is signed (negative, below 0x21) or unsigned (above
// 0x7e).
bool token_form_ok(std::string_view t) {
    if (t.empty() || t.size() > k_max_token_bytes) return false;
    for (char c : t)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

// Nothing is written until GitHub has accepted the token and named its account: form check, GET of
// /user with the new token, status, login, then the save. A failure at an earlier step leaves the
// previously saved token as it was.
asio::awaitable<CommandOutcome> token_set(ServicesPtr s, CommandCall& call) {
    auto arg = call.arg<std::string>("token");
    if (!arg) co_return std::unexpected(arg.error());
    const std::string token(trim(*arg));
    if (!token_form_ok(token)) co_return reject(invalid("That doesn't look like a GitHub token"));
    std::string url = std::string(k_api_base) + "/user";
    std::string accept(k_accept_json);
    std::optional<std::string> sent = token;
    std::optional<std::string> no_tag;
    auto response = co_await get(s->client, std::move(url), std::move(accept), std::move(sent), std::move(no_tag));
    if (!response) co_return reject(response.error());
    const int status = response->status();
    // Both statuses mean that the token is of no use here, so they share one error and are taken
    // out before the general status check.
    if (status == 401 || status == 403)
        co_return reject(GithubError{Code::unauthorized, "GitHub refused this token", {}, {}});
    if (status < 200 || status > 299) co_return reject(http_error(status, response->headers()));
    auto body = co_await read_capped(std::move(*response), k_reply_cap);
    if (!body) co_return reject(body.error());
    // With exceptions turned off, text that is not JSON comes back as a discarded value and is
    // answered below like a reply without an account.
    nlohmann::json parsed = nlohmann::json::parse(*body, nullptr, false);
    // The order matters: the value must be known to be an object that has "login" before `[]`
    // looks the key up, since `[]` with a key throws on an array.
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("login") || !parsed["login"].is_string())
        co_return reject(GithubError{Code::http, "GitHub's reply had no account", {}, {}});
    TokenFile file{token, parsed["login"].get<std::string>()};
    // The job owns copies of the services pointer and the file, as it runs on another thread than
    // the coroutine. Sealing and file writing may block, hence the blocking pool.
    auto job = [s, file] { return token_store(*s).save(file); };
    std::expected<void, std::string> saved;
    try {
        saved = co_await core::runtime::spawn_blocking(std::move(job));
    } catch (...) {
        co_return reject(invalid(exception_text(std::current_exception())));
    }
    // The underlying error's text is dropped; the page gets only this fixed sentence.
    if (!saved) co_return reject(invalid("Couldn't save the token"));
    co_return reply(token_status(std::optional<TokenFile>(file)));
}

// `clear` reports no failure, so the job reads the file back and the reply is built from what is
// left. If the removal did not work, the page still sees "configured": true.
asio::awaitable<CommandOutcome> token_clear(ServicesPtr s, CommandCall&) {
    auto job = [s] {
        TokenStore store = token_store(*s);
        store.clear();
        return store.read_token();
    };
    TokenRead left;
    try {
        left = co_await core::runtime::spawn_blocking(std::move(job));
    } catch (...) {
        // The removal's outcome is unknown; what the file holds now is the answer.
        left = token_store(*s).read_token();
    }
    co_return reply(token_status(left));
}

// The saved token for a request: none when nothing is saved; a saved token that cannot be
// opened now keeps the request from going out without it.
asio::awaitable<std::expected<std::optional<std::string>, GithubError>> request_token(ServicesPtr s) {
    auto load = [s] { return token_store(*s).read_token(); };
    TokenRead saved = co_await core::runtime::spawn_blocking(std::move(load));
    if (!saved) co_return std::unexpected(GithubError{Code::unavailable, std::string(at_rest::k_unavailable), {}, {}});
    // Two levels: the outer value tells that the token could be read, the inner one whether there
    // is a token. None is no error; the request then goes out without a token.
    if (!*saved) co_return std::optional<std::string>();
    co_return std::optional<std::string>((*saved)->token);
}

// The arguments, the route and the cache tag are checked before the token is loaded, so a refused
// call touches neither keyring nor network. An HTTP status such as 404 is a normal reply with its
// "status"; only a failed request or a body over the cap rejects.
asio::awaitable<CommandOutcome> api(ServicesPtr s, CommandCall& call) {
    auto path = call.arg<std::string>("path");
    if (!path) co_return std::unexpected(path.error());
    auto etag = call.optional_arg<std::string>("etag");
    if (!etag) co_return std::unexpected(etag.error());
    auto raw = call.optional_arg<bool>("raw");
    if (!raw) co_return std::unexpected(raw.error());
    if (route(*path) != RouteKind::api) co_return reject(invalid("Not a GitHub route the installer reads"));
    // The outer level is the argument's reading, already checked; the inner one tells whether a
    // tag was given. An empty tag passes the loop and is sent as an empty one.
    if (*etag) {
        const std::string& tag = **etag;
        bool ok = tag.size() <= 256;
        for (char c : tag) ok = ok && c >= 0x20 && c <= 0x7e;
        if (!ok) co_return reject(invalid("Bad cache tag"));
    }
    auto saved = co_await request_token(s);
    if (!saved) co_return reject(saved.error());
    std::optional<std::string> token = std::move(*saved);
    // A missing "raw" and a null one both count as false.
    std::string accept(raw->value_or(false) ? k_accept_raw : k_accept_json);
    std::string url = std::string(k_api_base) + *path;
    std::optional<std::string> tag = *etag;
    auto response = co_await get(s->client, std::move(url), std::move(accept), std::move(token), std::move(tag));
    if (!response) co_return reject(response.error());
    const int status = response->status();
    nlohmann::ordered_json out;
    out["status"] = status;
    auto etag_header = response->header("etag");
    out["etag"] = etag_header && is_visible_ascii(*etag_header) ? nlohmann::ordered_json(*etag_header) : nullptr;
    // Copied now because the response is moved into `read_capped` below, while the rate numbers
    // are read from the headers after that.
    const std::vector<gw_http::Header> headers = response->headers();
    // Null sets "not modified" apart from a reply whose body is an empty string.
    if (status == 304) {
        out["body"] = nullptr;
    } else {
        auto body = co_await read_capped(std::move(*response), k_reply_cap);
        if (!body) co_return reject(body.error());
        // `dump` throws on text that is not UTF-8, so bad bytes are replaced first.
        out["body"] = core::utf8::lossy(*body);
    }
    // Gives null, not zero, for a header without a usable number, so the page can tell "unknown"
    // from "none remaining".
    auto number = [&](std::string_view name) -> nlohmann::ordered_json {
        auto v = header_u64(headers, name);
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json rate;
    rate["remaining"] = number("x-ratelimit-remaining");
    rate["reset"] = number("x-ratelimit-reset");
    rate["retryAfterS"] = number("retry-after");
    out["rate"] = std::move(rate);
    co_return reply(out);
}

// The route and the limit are left to `download`: a "maxBytes" of 0 passes the argument reading
// and is refused there, while -1 already fails as an unsigned argument.
asio::awaitable<CommandOutcome> download_command(ServicesPtr s, CommandCall& call) {
    auto path = call.arg<std::string>("path");
    if (!path) co_return std::unexpected(path.error());
    auto max_bytes = call.arg<std::uint64_t>("maxBytes");
    if (!max_bytes) co_return std::unexpected(max_bytes.error());
    auto saved = co_await request_token(s);
    if (!saved) co_return reject(saved.error());
    std::optional<std::string> token = std::move(*saved);
    std::string p = *path;
    auto bytes = co_await download(s->client, std::move(p), *max_bytes, std::move(token));
    if (!bytes) co_return reject(bytes.error());
    co_return kestrafin::BytesBody{kestrafin::Bytes(bytes->begin(), bytes->end())};
}

// A missing "lock" and a null one both remove the plugin's entry. Failures are plain text, unlike
// the error objects of the GitHub commands.
asio::awaitable<CommandOutcome> lock_set(ServicesPtr s, CommandCall& call) {
    auto id = call.arg<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    auto lock = call.optional_arg<nlohmann::json>("lock");
    if (!lock) co_return std::unexpected(lock.error());
    // The job holds its own copies of the id and the lock, and the data directory is asked for on
    // the pool thread.
    auto job = [s, id = *id, lock = *lock] { return plugin_source_lock_set_blocking(s->data_dir(), id, lock); };
    std::expected<void, std::string> done;
    try {
        done = co_await core::runtime::spawn_blocking(std::move(job));
    } catch (...) {
        co_return std::unexpected(kestrafin::reject_text(exception_text(std::current_exception())));
    }
    if (!done) co_return std::unexpected(kestrafin::reject_text(done.error()));
    co_return kestrafin::reply_null();
}

} // namespace

Services program_services() {
    return Services{program_client, [] { return hosts::client_data_dir(); }, &at_rest::shared()};
}

nlohmann::ordered_json token_status(const std::optional<TokenFile>& file) {
    nlohmann::ordered_json out;
    out["configured"] = file.has_value();
    // The key is present even without a token; its value is then null.
    out["login"] = file ? nlohmann::ordered_json(file->login) : nlohmann::ordered_json(nullptr);
    return out;
}

nlohmann::ordered_json token_status(const TokenRead& read) {
    // A token that is saved but locked away is still saved, for the login kept beside it.
    if (!read) return token_status(std::optional<TokenFile>(TokenFile{{}, read.error().login}));
    return token_status(*read);
}

// Each handler keeps its own copy of `s`, so the services live as long as the registered commands.
// The two synchronous commands do their file reading on the calling thread; the other five return
// coroutines.
std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry, ServicesPtr s) {
    KF_TRY_VOID(registry.add_sync(CommandId::plugin_github_token_status, [s](CommandCall&) -> CommandOutcome {
        // The main thread only reads: an older plain token is sealed by the next command
        // that runs on the blocking pool.
        return reply(token_status(token_store(*s).read_token(TokenStore::Reseal::no)));
    }));
    KF_TRY_VOID(registry.add_sync(CommandId::plugin_source_locks, [s](CommandCall&) -> CommandOutcome {
        return kestrafin::reply_json(load_locks(s->data_dir()));
    }));
    KF_TRY_VOID(registry.add_async(CommandId::plugin_github_token_set, [s](CommandCall& c) { return token_set(s, c); }));
    KF_TRY_VOID(registry.add_async(CommandId::plugin_github_token_clear, [s](CommandCall& c) { return token_clear(s, c); }));
    KF_TRY_VOID(registry.add_async(CommandId::plugin_github_api, [s](CommandCall& c) { return api(s, c); }));
    KF_TRY_VOID(registry.add_async(CommandId::plugin_github_download,
                                   [s](CommandCall& c) { return download_command(s, c); }));
    KF_TRY_VOID(registry.add_async(CommandId::plugin_source_lock_set, [s](CommandCall& c) { return lock_set(s, c); }));
    return {};
}

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    return register_commands(registry, std::make_shared<const Services>(program_services()));
}

} // namespace plugin_github
