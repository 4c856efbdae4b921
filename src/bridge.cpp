// Adapters between the shell's IPC bridge and the command dispatcher.
#include "kestrafin/bridge.hpp"


namespace kestrafin {

namespace {

// Asks the command authority whether a caller may use a command key, and turns the answer into the
// shell's form: the resolved value wrapped in std::any, or the error's message as plain text.
class AuthorityCheck final : public webshell::AccessCheck {
public:
    explicit AuthorityCheck(std::shared_ptr<const authority::CommandAuthority> authority)
        : m_authority(std::move(authority)) {}

    std::expected<std::any, std::string> check(std::string_view key, const webshell::InvokeCaller& caller) const override {
        auto origin = authority::Origin::of_page(caller.origin, webshell::asset_origin);
        auto kept = m_authority->resolve_access(key, caller.window_label, caller.webview_label, origin);
        if (!kept) return std::unexpected(kept.error().message());
        // any_cast matches the exact type only, and dispatch_handler looks in invoke.grant for a
        // std::vector<authority::ResolvedCommand>, so the type stored here and the one asked for
        // there must change together.
        return std::any(std::move(*kept));
    }

private:
    std::shared_ptr<const authority::CommandAuthority> m_authority;
};

class ShellEvents final : public EventEmitter {
public:
    explicit ShellEvents(webshell::AppHandle app) : m_app(std::move(app)) {}
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             const nlohmann::ordered_json& payload) override {
        return m_app.emit_to(label, event, payload);
    }
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        return m_app.emit(event, payload);
    }

private:
    webshell::AppHandle m_app;
};

// Turns a finished Reply into one call on the responder: JSON text and bytes resolve it, a
// Rejection rejects it with its JSON value.
class ResponderSink final : public ReplySink {
public:
    explicit ResponderSink(webshell::Responder responder) : m_responder(std::move(responder)) {}
    void finish(Reply reply) override {
        // get_if gives null for an alternative that is not held, so the tests fall through in
        // turn. The final std::get throws for anything but a Rejection, so a new Reply alternative
        // needs its own branch.
        if (auto* json = std::get_if<JsonBody>(&reply)) m_responder.resolve_json(std::move(json->text));
        else if (auto* bytes = std::get_if<BytesBody>(&reply)) m_responder.resolve_bytes(std::move(bytes->bytes));
        else m_responder.reject_json(std::get<Rejection>(reply).value);
    }

private:
    webshell::Responder m_responder;
};

// Keeps one base sender and derives a sender for the requested channel id on each call, so one
// object serves any number of channel ids.
class ShellChannels final : public WebviewChannels {
public:
    explicit ShellChannels(webshell::ChannelSender base) : m_base(std::move(base)) {}
    bool send(std::uint32_t channel_id, ChannelMessage message) override {
        auto sender = m_base.with_id(channel_id);
        if (auto* json = std::get_if<nlohmann::json>(&message)) return sender.send_json(*json);
        if (auto* text = std::get_if<JsonText>(&message)) return sender.send_json_text(std::move(text->text));
        return sender.send_bytes(std::move(std::get<Bytes>(message)));
    }
    void when_room(std::uint32_t channel_id, std::size_t limit, std::function<void()> ready) override {
        m_base.with_id(channel_id).when_room(limit, std::move(ready));
    }

private:
    webshell::ChannelSender m_base;
};

} // namespace

std::shared_ptr<const webshell::AccessCheck> authority_access_check(
    std::shared_ptr<const authority::CommandAuthority> authority) {
    return std::make_shared<AuthorityCheck>(std::move(authority));
}

AppServices app_services(const webshell::AppHandle& app) {
    return AppServices{std::make_shared<ShellEvents>(app), app.shared_states()};
}

webshell::InvokeHandler dispatch_handler(std::shared_ptr<const Dispatcher> dispatcher) {
    // Capturing the shared pointer by value keeps the dispatcher alive as long as the handler.
    return [dispatcher](const webshell::AppHandle& app, webshell::Invoke&& invoke) -> bool {
        Call call;
        call.command = invoke.key;
        if (auto* json = std::get_if<nlohmann::json>(&invoke.body)) call.payload = std::move(*json);
        else call.payload = std::move(std::get<webshell::Bytes>(invoke.body));
        call.text = std::move(invoke.body_text);
        for (auto& h : invoke.headers) call.headers.push_back({std::move(h.name), std::move(h.value)});
        // These fields are copied, not moved, because webview_label is read again below to look up
        // the channel.
        call.caller = Caller{invoke.caller.window_label, invoke.caller.webview_label, invoke.caller.origin};
        // A grant that is empty or holds another type gives null here; call.acl then keeps its
        // default and the call is still dispatched.
        if (auto* kept = std::any_cast<std::vector<authority::ResolvedCommand>>(&invoke.grant)) call.acl = std::move(*kept);
        call.reply = std::make_shared<ResponderSink>(invoke.responder);
        // Id 0 is only a starting point, since ShellChannels replaces it through with_id on each
        // use. Without a base sender, call.channels stays at its default.
        if (auto base = app.channel(invoke.caller.webview_label, 0)) call.channels = std::make_shared<ShellChannels>(*base);
        return command_dispatch(*dispatcher, std::move(call));
    };
}

} // namespace kestrafin
