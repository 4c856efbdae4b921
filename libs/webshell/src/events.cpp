// Events: emitted from any thread, delivered on the main thread in emission order to the
// native listeners and to the listeners the pages registered (through their channels).
#include "app_state.hpp"

#include <algorithm>

namespace webshell {

namespace detail {

// Native listeners get each event whose name matches, even one sent with a target; the target
// narrows page listeners alone. Both lists are read without a lock, so this must run on the main
// thread, which post_event arranges.
void AppState::deliver_event(const std::optional<std::string>& target, const std::string& event,
                             const nlohmann::ordered_json& payload) {
    // Copies: a listener may add or remove listeners while it runs.
    auto natives = native_listeners;
    // Walking the copy means a listener removed by an earlier one in this pass still gets the
    // event, and one added now first hears the next event.
    for (const auto& l : natives)
        if (l.event == event) l.fn(Event{event, l.id, payload});

    // Ids are collected here and erased after the loop, because erasing inside it would invalidate
    // the iteration over page_listeners.
    std::vector<std::uint32_t> dead;
    for (const auto& l : page_listeners) {
        if (l.event != event) continue;
        // Either match is enough. With target "main", a listener in webview "side" that registered
        // for target "main" is reached, while one in "side" without a target is skipped.
        if (target && l.webview_label != *target && (!l.target || *l.target != *target)) continue;
        nlohmann::ordered_json message{{"event", event}, {"id", l.id}, {"payload", payload}};
        // A string that is not UTF-8 arrives with U+FFFD in place of its bad bytes.
        auto text = message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        // A false return means the page that registered the listener can no longer be reached,
        // because its webview closed or the page was replaced, so the listener is dropped.
        if (!l.sender.send_json_text(std::move(text))) dead.push_back(l.id);
    }
    if (!dead.empty())
        std::erase_if(page_listeners, [&](const PageListener& l) { return std::ranges::find(dead, l.id) != dead.end(); });
}

} // namespace detail

namespace {

// The name is checked on the calling thread so that the caller gets the error at once. Success
// means the event was queued, not that a listener received it.
std::expected<void, std::string> post_event(const std::shared_ptr<detail::AppState>& state,
                                            std::optional<std::string> target, std::string_view event,
                                            const nlohmann::ordered_json& payload) {
    if (!valid_event_name(event))
        return std::unexpected(std::string(
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
    // A weak reference keeps queued events from holding the application state alive; those that
    // run after it is gone do nothing.
    std::weak_ptr<detail::AppState> weak = state;
    state->handle().post_to_main([weak, target = std::move(target), event = std::string(event), payload] {
        if (auto app = weak.lock()) app->deliver_event(target, event, payload);
    });
    return {};
}

} // namespace

std::expected<void, std::string> AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
    return post_event(m_state, std::nullopt, event, payload);
}

// The label is not looked up, so a label that matches nothing is not an error.
std::expected<void, std::string> AppHandle::emit_to(std::string_view label, std::string_view event,
                                                    const nlohmann::ordered_json& payload) const {
    return post_event(m_state, std::string(label), event, payload);
}

std::uint32_t AppHandle::listen(std::string event, EventListener listener) const {
    std::uint32_t id = m_state->next_listener++;
    m_state->native_listeners.push_back({id, std::move(event), std::move(listener)});
    return id;
}

// The id is looked for in both lists, so this also removes a page's listener. An unknown id
// changes nothing.
void AppHandle::unlisten(std::uint32_t id) const {
    std::erase_if(m_state->native_listeners, [id](const detail::NativeListener& l) { return l.id == id; });
    std::erase_if(m_state->page_listeners, [id](const detail::PageListener& l) { return l.id == id; });
}

core::StateRegistry& AppHandle::states() const { return m_state->states; }

std::shared_ptr<core::StateRegistry> AppHandle::shared_states() const {
    // The aliasing constructor points at the registry but shares ownership of the whole AppState,
    // so the registry stays valid for as long as the returned pointer is held.
    return std::shared_ptr<core::StateRegistry>(m_state, &m_state->states);
}

} // namespace webshell
