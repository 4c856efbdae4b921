// A call as the shell would hand it to a plugin command, with its reply captured.
#pragma once

#include "webshell/ipc.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace test_invoke {

struct Reply {
    std::optional<webshell::InvokeReply> reply;

    bool resolved() const { return reply && std::holds_alternative<webshell::ReplyJson>(*reply); }
    bool rejected() const { return reply && std::holds_alternative<webshell::ReplyRejection>(*reply); }
    // The resolved JSON text, or the rejection's message (a JSON string, unquoted).
    std::string text() const {
        if (!reply) return "<no reply>";
        if (auto* json = std::get_if<webshell::ReplyJson>(&*reply)) return json->text;
        if (auto* rejection = std::get_if<webshell::ReplyRejection>(&*reply)) {
            auto value = nlohmann::json::parse(rejection->json);
            return value.is_string() ? value.get<std::string>() : rejection->json;
        }
        return "<bytes>";
    }
};

inline webshell::Invoke make(std::string key, nlohmann::json body, const std::shared_ptr<Reply>& out) {
    webshell::Invoke invoke;
    invoke.key = std::move(key);
    invoke.body = std::move(body);
    invoke.caller = {"main", "main", "kestrafin://localhost"};
    invoke.responder = webshell::make_detached_responder([out](webshell::InvokeReply reply) { out->reply = std::move(reply); });
    return invoke;
}

} // namespace test_invoke
