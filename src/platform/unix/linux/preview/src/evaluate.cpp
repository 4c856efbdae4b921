// Script evaluation with a result on WebKitGTK: webkit_web_view_evaluate_javascript in
// the main world, the value turned into JSON text by JavaScriptCore.
#include "platform/unix/linux/evaluate.hpp"

#include <webkit2/webkit2.h>

#include <memory>

namespace platform::unix::linux::preview {

namespace {

struct Call {
    std::function<void(std::string)> done;
};

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::string json;
    if (!value) {
        if (error) g_error_free(error);
    } else {
        if (jsc_value_is_undefined(value)) {
            json = "null";
        } else if (gchar* text = jsc_value_to_json(value, 0)) {
            json = text;
            g_free(text);
        }
        g_object_unref(value);
    }
    try {
        call->done(std::move(json));
    } catch (...) {
        // A callback must not unwind into GLib.
    }
}

} // namespace

void evaluate(WebKitWebView* view, std::string_view script, std::function<void(std::string)> done) {
    auto* call = new Call{std::move(done)};
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, evaluated, call);
}

} // namespace platform::unix::linux::preview
