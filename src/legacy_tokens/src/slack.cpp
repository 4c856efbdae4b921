// "slack.json": its reader and the move of its tokens to a machine.
#include "legacy_tokens/slack.hpp"

#include <core/json_read.hpp>
#include <core/log.hpp>
#include <core/result.hpp>
#include <core/utf8.hpp>
#include <dispatch/command_call.hpp>
#include <hosts/data_dir.hpp>
#include <json_store/json_file.hpp>

#include <array>
#include <utility>
#include <variant>

namespace slack {
namespace {

// Log target of the warning and the info line written here; the tests tell this code's records
// from others by it.
constexpr std::string_view log_target = "slack";

std::string shape(std::string_view why) { return "slack.json isn't the shape the v1 app wrote (" + std::string(why) + ")"; }

// Only the kind of the reader's failure is shown; the rest of its text may quote the file.
std::string category(std::string_view error) {
    // A prefix match is enough because the reader's text starts with its kind, as in "invalid
    // type" for a plain string entry. No prefix here begins another, so their order doesn't
    // matter.
    for (std::string_view c : {"invalid type", "missing field", "invalid value", "invalid length", "unknown field"})
        if (error.starts_with(c)) return std::string(c);
    // Text with an unlisted start becomes one fixed word, so the reader's own wording never passes
    // through.
    return "invalid";
}

// A token entry: an object with a string "token" (other keys ignored) or a one-string
// array; null and an absent key hold no token.
core::json::Result<std::optional<std::string>> read_entry(const nlohmann::json& file, const char* key) {
    auto it = file.find(key);
    // No token is a success holding nullopt, distinct from an error:
    // {"user":["xoxp-9"],"bot":null} still moves the user token.
    if (it == file.end() || it->is_null()) return std::optional<std::string>();
    std::string token;
    namespace cj = core::json;
    // The error returned here still carries the reader's full text; parse_tokens cuts it down with
    // category() before it goes further.
    auto read = cj::read_record(*it, "TokenEntry", {cj::required("token", token)}, cj::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<std::string>(std::move(token));
}

// The whole file as UTF-8 text, or nothing when it is absent, cannot be read (a
// directory included) or is not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    auto bytes = json_store::read_file(path);
    auto* text = std::get_if<std::string>(&bytes);
    // Checked before parsing, so text that is not UTF-8 counts as unreadable and gives a plain
    // {"moved": false}, not a "malformed" reply.
    if (!text || !core::utf8::is_valid(*text)) return std::nullopt;
    return std::move(*text);
}

// Ordered JSON keeps insertion order, so "moved" stays ahead of the "malformed" and "path" keys a
// caller appends.
nlohmann::ordered_json moved(bool value) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["moved"] = value;
    return reply;
}

} // namespace

std::expected<TokenFile, std::string> parse_tokens(std::string_view text) {
    auto parsed = core::json::parse(text);
    if (!parsed) {
        return std::unexpected("slack.json isn't valid JSON (line " + std::to_string(parsed.error().line) + ", column " +
                               std::to_string(parsed.error().column) + ")");
    }
    // find() on a non-object just returns end(), so without this check "[1]" would pass as a file
    // without tokens and move_to_gateway would delete it.
    if (!parsed->is_object()) return std::unexpected(shape("not an object"));
    TokenFile file;
    // Both entries are read before either is stored. When both are broken, the message tells of
    // "user".
    auto user = read_entry(*parsed, "user");
    if (!user) return std::unexpected(shape(category(user.error().message)));
    auto bot = read_entry(*parsed, "bot");
    if (!bot) return std::unexpected(shape(category(bot.error().message)));
    file.user = std::move(*user);
    file.bot = std::move(*bot);
    return file;
}

// The id and path are taken by value so they live in the coroutine frame across the awaits; the
// manager is a reference and must outlive the whole move.
asio::awaitable<std::expected<nlohmann::ordered_json, gateway::GatewayError>> move_to_gateway(
    gateway::GatewayManager& manager, std::string host_id, std::filesystem::path path) {
    auto text = read_text(path);
    if (!text) co_return moved(false);
    auto tokens = parse_tokens(*text);
    if (!tokens) {
        // The parse message holds only a position or a category, so it can be logged and sent to
        // the page without quoting a token.
        core::log::warn(log_target, tokens.error() + "; kept it, moved nothing", {{"path", path.string()}});
        nlohmann::ordered_json reply = moved(false);
        reply["malformed"] = tokens.error();
        reply["path"] = path.string();
        co_return reply;
    }
    // The pointers refer into `tokens`, which stays in the coroutine frame until the loop ends.
    // Array order is request order: user, then bot.
    const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 2> connections{
        {{"kestrafin.slack.user", &tokens->user}, {"kestrafin.slack.bot", &tokens->bot}}};
    bool any = false;
    for (const auto& entry : connections) {
        const std::string_view connection = entry.first;
        const std::optional<std::string>* token = entry.second;
        if (!*token) continue;
        any = true;
        nlohmann::json params = nlohmann::json::object();
        params["pluginId"] = k_plugin_id;
        params["connection"] = connection;
        params["key"] = **token;
        auto answer = co_await manager.request(host_id, "plugin.connections.setKey", std::move(params));
        // Stops at the first failure with the file untouched. If the user token was accepted and
        // the bot token failed, the next call sends both again.
        if (!answer) co_return std::unexpected(std::move(answer.error()));
    }
    // Reached only when each token present was accepted, or when there was none: "{}" is deleted
    // too, with {"moved": false}. A failed removal does not change the reply.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    core::log::info(log_target, "moved this device's Slack tokens to the machine", {{"host", host_id}});
    co_return moved(any);
}

namespace {

asio::awaitable<kestrafin::CommandOutcome> slack_move_to_gateway_command(kestrafin::CommandCall& call) {
    auto manager = call.state<gateway::GatewayManager>("manager");
    if (!manager) co_return std::unexpected(manager.error());
    auto host_id = call.arg<std::string>("hostId");
    if (!host_id) co_return std::unexpected(host_id.error());
    auto path = hosts::client_data_dir() / k_file_name;
    auto done = co_await move_to_gateway(**manager, std::move(*host_id), std::move(path));
    if (!done) {
        // Going through text yields the plain nlohmann::json passed to Rejection, whatever JSON
        // type the error was built as.
        co_return std::unexpected(
            kestrafin::Rejection{nlohmann::json::parse(gateway::gateway_error_json(done.error()).dump())});
    }
    co_return kestrafin::ResultBody(kestrafin::JsonBody{done->dump()});
}

} // namespace

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    KF_TRY_VOID(registry.add_async(kestrafin::CommandId::slack_move_to_gateway, slack_move_to_gateway_command));
    return {};
}

} // namespace slack
