// Custom URI schemes answered asynchronously: the handler gets the request and a
// responder and returns at once; the responder may answer from any thread.
#include "app_state.hpp"

#include "core/log.hpp"

#include <libsoup/soup.h>

namespace webshell {

// Answers custom URI scheme requests from WebKit through a handler that may reply later and from
// another thread. on_scheme_request has serve_scheme_request copy the request into plain data,
// create the shared State and call the handler with a responder. respond() lets the first answer
// through and brings it to the main thread, where finish() hands it to WebKit and drops the
// request reference. The state holds the app and window weakly, so a pending answer keeps neither
// alive.
struct SchemeResponder::State {
    std::weak_ptr<detail::AppState> app;
    std::weak_ptr<detail::WindowState> window;
    WebKitURISchemeRequest* request = nullptr;
    std::atomic<bool> done{false};
};

namespace {

void finish(const std::shared_ptr<SchemeResponder::State>& state, SchemeResponse response) {
    // Taking the pointer out of the state means the reference held there can be released once
    // only; a further call finds null and returns.
    WebKitURISchemeRequest* request = std::exchange(state->request, nullptr);
    if (!request) return;
    auto window = state->window.lock();
    // With the window gone or no longer alive nothing is sent to WebKit, but the request reference
    // below is still released.
    if (window && window->alive) {
        // g_bytes_new copies the body, so the stream stays readable after `response` is destroyed
        // at the end of this function.
        GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
        webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), nullptr);
        webkit_uri_scheme_response_set_content_type(r, response.content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
        for (const auto& h : response.headers) soup_message_headers_append(headers, h.name.c_str(), h.value.c_str());
        // This call takes ownership of `headers`, which is why they are not freed with the other
        // objects below.
        webkit_uri_scheme_response_set_http_headers(r, headers);
        webkit_uri_scheme_request_finish_with_response(request, r);
        g_object_unref(r);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }
    g_object_unref(request);
}

struct SchemeEntry {
    detail::AppState* app;
    AsyncSchemeHandler handler;
};

// `responder` is an output: it is filled just before the handler runs, so the caller can still
// answer if the handler fails.
void serve_scheme_request(WebKitURISchemeRequest* request, SchemeEntry* entry, std::optional<SchemeResponder>& responder) {
    auto window = entry->app->window_for_view(webkit_uri_scheme_request_get_web_view(request));

    SchemeRequest req;
    req.webview_label = window ? window->label : std::string();
    if (const char* m = webkit_uri_scheme_request_get_http_method(request)) req.method = m;
    if (const char* u = webkit_uri_scheme_request_get_uri(request)) req.uri = u;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, h);
        const char *name, *value;
        while (soup_message_headers_iter_next(&iter, &name, &value)) req.headers.push_back({name, value});
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        std::uint8_t buf[16384];
        // Reads in pieces of up to 16384 bytes, so a body of 40000 bytes needs at least three.
        // Zero marks the end and a negative count an error; both stop the loop and keep what was
        // read.
        for (gssize n; (n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr)) > 0;)
            req.body.insert(req.body.end(), buf, buf + n);
        g_object_unref(body);
    }

    auto state = std::make_shared<SchemeResponder::State>();
    state->app = entry->app->weak_from_this();
    state->window = window;
    // The extra reference keeps the request alive after WebKit's callback returns, until finish()
    // releases it.
    state->request = static_cast<WebKitURISchemeRequest*>(g_object_ref(request));
    responder = SchemeResponder(state);
    entry->handler(entry->app->handle(), std::move(req), *responder);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    std::optional<SchemeResponder> responder;
    auto failure = detail::contained("scheme request", [&] {
        serve_scheme_request(request, static_cast<SchemeEntry*>(data), responder);
    });
    if (!failure) return;
    // The handler may have answered before it failed. The responder shares the same state, so this
    // 500 is then dropped and the first answer stands.
    if (responder) {
        SchemeResponse response;
        response.status = 500;
        response.content_type = "text/plain; charset=utf-8";
        const std::string text = "the request failed: " + *failure;
        response.body.assign(text.begin(), text.end());
        responder->respond(std::move(response));
        return;
    }
    // Without a responder the failure came before the handler was called, so nobody else can
    // answer and the request is ended here directly.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request failed");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

} // namespace

void SchemeResponder::respond(SchemeResponse response) const {
    // The atomic exchange decides between threads answering at once: one sees false and goes on,
    // the rest return.
    if (!m_state || m_state->done.exchange(true)) return;
    auto app = m_state->app.lock();
    if (!app) return;
    auto state = m_state;
    if (AppHandle::on_main_thread()) {
        finish(state, std::move(response));
        return;
    }
    // The lambda is mutable so that the response can be moved on into finish() instead of copied.
    app->handle().post_to_main([state, response = std::move(response)]() mutable { finish(state, std::move(response)); });
}

namespace detail {

void register_custom_schemes(AppState& app) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context);
    for (auto& [scheme, handler] : app.schemes) {
        // A secure scheme is not treated as mixed content in an https page, and a CORS-enabled one
        // can be the target of cross-origin requests.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        auto* entry = new SchemeEntry{&app, handler};  // lives as long as the web context
        webkit_web_context_register_uri_scheme(app.web_context, scheme.c_str(), on_scheme_request, entry, nullptr);
    }
}

} // namespace detail
} // namespace webshell
