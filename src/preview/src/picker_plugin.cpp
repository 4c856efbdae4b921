// The "preview-pick" plugin's body: the report of the picker script, turned into the event
// "preview-pick" with a picture of the element (the plugin itself: picker_plugin_shell.cpp).
#include "preview/picker_plugin.hpp"

#include "preview/pages.hpp"
#include "preview/shell.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"

#include "log_target.hpp"

namespace preview {

// Both sizes must be present, as `picked` passes them to crop_to together with the rectangle;
// other keys are ignored.
core::json::Result<Viewport> read_json(const core::json::Value& value, core::json::Tag<Viewport>) {
    namespace json = core::json;
    Viewport out;
    auto read = json::read_record(value, "Viewport", {json::required("width", out.width), json::required("height", out.height)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    return out;
}

// A report without selector, rect or viewport is refused, while a missing tag or text is accepted.
// The nested rect and viewport have read_json overloads of their own, chosen by the tag argument.
core::json::Result<Pick> read_json(const core::json::Value& value, core::json::Tag<Pick>) {
    namespace json = core::json;
    Pick out;
    auto read = json::read_record(value, "Pick",
                                  {json::required("selector", out.selector), json::defaulted("tag", out.tag),
                                   json::defaulted("text", out.text), json::required("rect", out.rect),
                                   json::required("viewport", out.viewport)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    return out;
}

// Cuts by characters, not bytes, so a UTF-8 sequence is not split: "aéb" with a limit of 2 keeps
// three bytes, "aé". A width of 0 still advances one byte, otherwise the loop would stay on the
// same spot until the limit ran out.
std::string first_scalars(std::string_view text, std::size_t limit) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < limit && at < text.size(); ++n) {
        const std::size_t width = core::utf8::sequence_width(text.substr(at));
        at += width ? width : 1;
    }
    return std::string(text.substr(0, at));
}

namespace {

// Every key is present in each event, so listeners need no check for missing ones. A null `pick`
// means cancelled; a null `image` leaves both image and error null, otherwise exactly one of them
// is filled.
nlohmann::ordered_json event_of(const std::string& session_id, const Pick* pick,
                                const std::expected<Capture, std::string>* image) {
    nlohmann::ordered_json out;
    out["session_id"] = session_id;
    out["cancelled"] = pick == nullptr;
    out["selector"] = pick ? pick->selector : "";
    out["tag"] = pick ? pick->tag : "";
    out["text"] = pick ? first_scalars(pick->text, pick_text_limit) : "";
    out["image"] = nullptr;
    out["error"] = nullptr;
    if (image && *image) out["image"] = to_ordered_json(**image);
    if (image && !*image) out["error"] = image->error();
    return out;
}

} // namespace

asio::awaitable<void> picked(std::shared_ptr<PreviewState> state, std::string caller, std::optional<Pick> pick) {
    std::optional<std::string> session;
    {
        // Matching and clearing happen under one lock, so a pick is reported once: a second report
        // finds nothing waiting. A report from another page leaves the waiting pick alone.
        std::lock_guard lock(state->picking_mutex);
        if (state->picking && label_for(*state->picking) == caller) {
            // Moving from an optional leaves it engaged with a moved-from string, so the reset
            // below is what really ends the pick.
            session = std::move(state->picking);
            state->picking.reset();
        }
    }
    auto shell = state->shell();
    if (!session || !shell) co_return;
    if (!pick) {
        emit(*shell, pick_event, event_of(*session, nullptr, nullptr));
        co_return;
    }
    core::log::info(log_target, "preview: element picked", {{"selector", pick->selector}, {"tag", pick->tag}});

    std::expected<Capture, std::string> image = std::unexpected(std::string());
    auto png = co_await shell->snapshot(caller);
    if (!png) {
        image = std::unexpected(png.error());
    } else {
        // The job owns the picture bytes and copies of the sizes, so it refers to nothing in this
        // frame while it runs on a blocking thread.
        auto job = [bytes = std::move(*png), rect = pick->rect, viewport = pick->viewport]()
            -> std::expected<Capture, std::string> {
            auto decoded = decode(bytes);
            if (!decoded) return std::unexpected(decoded.error());
            auto cropped = crop_to(std::move(*decoded), rect, viewport.width, viewport.height, pick_margin);
            if (!cropped) return std::unexpected(cropped.error());
            return encode(fit(std::move(*cropped), capture_limit));
        };
        // An exception becomes the event's error text, so the selector and text still reach the
        // listener without a picture.
        try {
            image = co_await core::runtime::spawn_blocking(std::move(job));
        } catch (const std::exception& e) {
            image = std::unexpected(std::string(e.what()));
        }
    }
    emit(*shell, pick_event, event_of(*session, &*pick, &image));
}

} // namespace preview
