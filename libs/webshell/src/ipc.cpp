// The IPC bridge: the "ipc" URI scheme that carries page calls, their routing through the
// access check to the core areas, plugins or the program's handler, the one-shot reply
// finished on the main thread, and the channels towards the page.
#include "app_state.hpp"

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <libsoup/soup.h>

#include <fmt/format.h>

#include <charconv>

namespace webshell {

// ---- Responder ----------------------------------------------------------------------

struct Responder::State {
    // Weak references, so a reply still owed by a slow handler does not keep a closed window or
    // the application alive.
    std::weak_ptr<detail::AppState> app;
    std::weak_ptr<detail::WindowState> window;
    // The window's page generation when the call arrived; deliver compares it with the current one
    // to spot a reload.
    std::uint64_t generation = 0;
    WebKitURISchemeRequest* request = nullptr;  // one reference, released on the main thread
    // The call's Origin header, echoed in the reply; when empty, respond sends "*" instead.
    std::string allow_origin;
    // Atomic because handlers may finish from different threads; the first to set it owns the
    // reply.
    std::atomic<bool> done{false};
    // For calls that do not come from a page (tests, benchmarks): receives the reply.
    std::function<void(InvokeReply)> sink;
};

namespace {

constexpr std::string_view log_target = "webshell::ipc";

void release_request(WebKitURISchemeRequest* request) {
    if (request) g_object_unref(request);
}

// Answers the request but does not release the reference held on it; that stays with the caller.
void respond(WebKitURISchemeRequest* request, int status, std::string_view content_type, const std::string& allow_origin,
             const std::vector<std::pair<std::string, std::string>>& extra, const std::uint8_t* data, std::size_t size) {
    // g_bytes_new copies the data, so the caller's buffer need not outlive this call. A null
    // pointer with size 0, as finish_preflight passes, gives an empty body.
    GBytes* bytes = g_bytes_new(data, size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.empty() ? "*" : allow_origin.c_str());
    // The page's fetch is cross-origin, so without this header its script could not read KF-Reply
    // and tell a result from an error.
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "KF-Reply");
    for (const auto& [k, v] : extra) soup_message_headers_append(headers, k.c_str(), v.c_str());
    // The response takes ownership of the headers, which is why they are missing from the releases
    // below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Must run on the main thread; finish sees to that. It consumes the request, and both ways out
// release the reference taken in responder_state.
void deliver(const std::shared_ptr<Responder::State>& state, InvokeReply reply) {
    // Taking the pointer out leaves null in the shared state, so no later code can use a request
    // that was already answered.
    WebKitURISchemeRequest* request = std::exchange(state->request, nullptr);
    auto window = state->window.lock();
    // A reply for a page that reloaded or a webview that closed goes nowhere.
    if (!request || !window || !window->alive || window->generation.load() != state->generation) {
        release_request(request);
        return;
    }
    // Both kinds of success use status 200 and differ in content type. A rejection uses status 400
    // and carries text that is already JSON, so nothing is encoded here.
    if (auto* json = std::get_if<ReplyJson>(&reply)) {
        respond(request, 200, "application/json", state->allow_origin, {{"KF-Reply", "ok"}},
                reinterpret_cast<const std::uint8_t*>(json->text.data()), json->text.size());
    } else if (auto* bytes = std::get_if<ReplyBytes>(&reply)) {
        respond(request, 200, "application/octet-stream", state->allow_origin, {{"KF-Reply", "ok"}},
                bytes->bytes.data(), bytes->bytes.size());
    } else {
        const auto& rejection = std::get<ReplyRejection>(reply);
        respond(request, 400, "application/json", state->allow_origin, {{"KF-Reply", "error"}},
                reinterpret_cast<const std::uint8_t*>(rejection.json.data()), rejection.json.size());
    }
    release_request(request);
}

} // namespace

void Responder::finish(InvokeReply reply) const {
    // exchange returns the old value, so of several calls, even concurrent ones, the first goes on
    // and the rest are ignored. Callers can therefore reject after a handler without checking
    // whether it has replied.
    if (!m_state || m_state->done.exchange(true)) return;
    // Tested before the application, because a detached responder has none.
    if (m_state->sink) {
        m_state->sink(std::move(reply));
        return;
    }
    auto app = m_state->app.lock();
    if (!app) return;
    auto state = m_state;
    // On the main thread the reply goes out before finish returns; from elsewhere it is queued,
    // and the captured state keeps the request pointer available until then.
    if (AppHandle::on_main_thread()) {
        deliver(state, std::move(reply));
        return;
    }
    app->handle().post_to_main([state, reply = std::move(reply)]() mutable { deliver(state, std::move(reply)); });
}

namespace {

// The JSON string of a text; bytes that are not UTF-8 become U+FFFD, so any text (one
// built from a page's key or headers included) can be sent.
std::string json_string(std::string_view text) {
    core::json::Writer w;
    w.string(core::utf8::lossy(text));
    return std::move(w).finish().value_or("\"\"");
}

// The compact JSON of a value, or why it has none (a string in it that is not UTF-8).
std::expected<std::string, std::string> json_text(const nlohmann::json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        // Only a string that is not UTF-8 makes dump fail; the program's own writer names it.
        auto text = core::json::write_compact(value);
        // The first message is a fallback for the case where the second writer accepts what dump
        // refused.
        return std::unexpected(text ? std::string("the value cannot be written as JSON") : text.error().message);
    }
}

} // namespace

// The text is sent as a JSON string, so the page can parse a rejection the same way whether it
// came from here or from reject_json.
void Responder::reject(std::string_view message) const { finish(ReplyRejection{json_string(message)}); }

void Responder::resolve(const nlohmann::json& value) const {
    auto text = json_text(value);
    // A value that cannot be encoded turns into a rejection, so the page still gets an answer.
    // This cannot fail again, since json_string replaces bad bytes.
    if (!text) return reject(text.error());
    finish(ReplyJson{std::move(*text)});
}

void Responder::reject_json(const nlohmann::json& value) const {
    auto text = json_text(value);
    if (!text) return reject(text.error());
    finish(ReplyRejection{std::move(*text)});
}

// True as soon as a reply is claimed, which may be before the queued delivery has run.
bool Responder::finished() const { return m_state && m_state->done.load(); }

// Returns the first match, ignoring ASCII case. Sizes are compared first, since a comparison
// limited to the name's length would also accept a longer header that merely begins with it. The
// result refers to this Invoke's headers.
std::optional<std::string_view> Invoke::header(std::string_view name) const {
    for (const auto& h : headers)
        if (h.name.size() == name.size() && g_ascii_strncasecmp(h.name.data(), name.data(), name.size()) == 0)
            return h.value;
    return std::nullopt;
}

// Accepts the prefix followed by a decimal number and nothing else. After the prefix, "12" gives
// 12, while "12x" stops short of the end, "4294967296" overflows 32 bits and an empty rest has no
// digits, so those three give nullopt.
std::optional<std::uint32_t> parse_channel_ref(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& s = value.get_ref<const std::string&>();
    if (!s.starts_with(channel_ref_prefix)) return std::nullopt;
    std::string_view digits = std::string_view(s).substr(channel_ref_prefix.size());
    std::uint32_t id = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc{} || p != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return id;
}

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    // The GLib test covers ASCII alone and ignores the locale, so accented letters, spaces and
    // dots are refused.
    for (char c : name)
        if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}

// ---- Channels -------------------------------------------------------------------------

namespace {

using Flow = ChannelSender::State::Flow;

std::size_t size_of(const std::variant<std::string, Bytes>& message) {
    if (auto* json = std::get_if<std::string>(&message)) return json->size();
    return std::get<Bytes>(message).size();
}

// The waiters of a flow that may go on now; called with the state's lock held.
std::vector<std::function<void()>> due_waiters(Flow& flow) {
    // At or above the limit the waiters stay put. Below it all are handed over and the list is
    // emptied, so each runs once. The caller must run them after unlocking, because a waiter may
    // send on the channel and need the same lock.
    if (flow.held >= flow.limit) return {};
    return std::exchange(flow.waiters, {});
}

// What the page took with its fetch of message `index`: that message, and every message
// before it that went inline (queued ones before it wait for their own fetch).
void release_taken(Flow& flow, std::uint64_t index) {
    // Relies on messages being ordered by index. With 0 inline, 1 queued, 2 inline and 3 queued, a
    // fetch of 3 releases 0, 2 and 3 but leaves 1 charged until its own fetch.
    for (auto it = flow.messages.begin(); it != flow.messages.end() && it->first <= index;) {
        if (it->first == index || !it->second.queued) {
            flow.held -= it->second.charge;
            it = flow.messages.erase(it);
        } else {
            ++it;
        }
    }
}

// A string message must already be JSON text. False means the webview is gone, the channels are
// closed or the page has changed since the sender was made. True means the message was handed to
// the main thread, not that the page has it.
bool channel_send(const std::shared_ptr<ChannelSender::State>& state, std::uint32_t id,
                  std::variant<std::string, Bytes> message, std::uint64_t generation) {
    auto app = state->app.lock();
    auto window = state->window.lock();
    if (!app || !window || !window->alive) return false;
    std::uint64_t index;
    std::string script;
    {
        std::lock_guard lock(state->mutex);
        if (state->generation != generation || state->closed) return false;
        // Numbering starts at 0 for each channel id. The number goes to the page with the message
        // and is also the key for its fetch.
        index = state->next_index[id]++;
        auto flow = state->flows.find(id);
        auto* json = std::get_if<std::string>(&message);
        // Bytes never go inline, since they have no JSON text to place in the script.
        bool inline_message = json && json->size() <= channel_inline_limit;
        // A flow exists once when_room has been called for this id; other channels are not
        // accounted for.
        if (flow != state->flows.end()) {
            // A channel under back-pressure: a long run of inline messages ends with a
            // queued one, whose fetch confirms the run.
            if (inline_message && ++flow->second.inline_run >= k_channel_inline_run) inline_message = false;
            // A queued message restarts the count, whatever caused it to be queued. Were the run
            // length 3, two small messages would go inline, the third would be queued, and
            // counting would begin again at 0.
            if (!inline_message) flow->second.inline_run = 0;
            // Measured before the message is moved into pending below. The fixed part makes the
            // number of messages count, not just their bytes.
            const std::size_t charge = size_of(message) + k_channel_message_charge;
            flow->second.messages.emplace(index, Flow::Held{charge, !inline_message});
            // The send goes ahead even if this passes the limit; the limit just decides when
            // callbacks given to when_room may run.
            flow->second.held += charge;
        }
        if (inline_message) {
            // The JSON is pasted in as a script expression, so its text must be valid. The && test
            // makes the script do nothing in a page that lacks the bridge object.
            script = fmt::format("window.__KF_IPC__&&window.__KF_IPC__.channelMessage({},{},{})", id, index, *json);
        } else {
            // The body waits here until the page asks for this id and index; the script carries
            // just the two numbers.
            state->pending.emplace(std::pair{id, index}, std::move(message));
            script = fmt::format("window.__KF_IPC__&&window.__KF_IPC__.channelFetch({},{})", id, index);
        }
    }
    std::weak_ptr<detail::WindowState> weak = window;
    app->handle().post_to_main([weak, script = std::move(script), generation] {
        auto w = weak.lock();
        // Checked again because the page may have reloaded between posting and running; the script
        // would otherwise reach a new page that never opened this channel.
        if (!w || !w->view || w->generation.load() != generation) return;
        webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
    return true;
}

} // namespace

struct ChannelSenderGeneration {
    // Reads under the lock because reset_channels may change the generation at the same time.
    static std::uint64_t of(const std::shared_ptr<ChannelSender::State>& s) {
        std::lock_guard lock(s->mutex);
        return s->generation;
    }
};

bool ChannelSender::send_json(const nlohmann::json& message) const {
    if (!m_state) return false;
    // A string that is not UTF-8 arrives with U+FFFD in place of its bad bytes rather than
    // ending the sender's thread.
    return channel_send(m_state, m_id, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        m_generation);
}

// The text is not checked or encoded again, so the caller must pass complete, valid JSON, as
// deliver_event does.
bool ChannelSender::send_json_text(std::string text) const {
    if (!m_state) return false;
    return channel_send(m_state, m_id, std::move(text), m_generation);
}

bool ChannelSender::send_bytes(Bytes bytes) const {
    if (!m_state) return false;
    return channel_send(m_state, m_id, std::move(bytes), m_generation);
}

// Runs ready at once on the calling thread if there is room, or if the channel is dead, so that
// the sender goes on and learns of it from its next send. Otherwise ready is kept until a fetch
// makes room or the channels are reset.
void ChannelSender::when_room(std::size_t limit, std::function<void()> ready) const {
    if (m_state) {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->closed && m_state->generation == m_generation) {
            // The first call creates the flow, so messages sent before it are not counted.
            auto& flow = m_state->flows[m_id];
            // The newest limit replaces the earlier one for all waiters of this channel. It should
            // be above 0: with 0, even an empty flow counts as full, since 0 >= 0.
            flow.limit = limit;
            if (flow.held >= limit) {
                flow.waiters.push_back(std::move(ready));
                return;
            }
        }
    }
    // Reached with the lock released, so ready may itself send on the channel.
    ready();
}

namespace detail {

// With a generation, prepares the channels for a new page, and senders made for the old one fail
// from then on. Without one, marks the channels closed.
void reset_channels(ChannelSender::State& channels, std::optional<std::uint64_t> generation) {
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard guard(channels.mutex);
        if (generation) channels.generation = *generation;
        else channels.closed = true;
        // Numbering restarts at 0 for the next page, and bodies the old page never fetched are
        // dropped.
        channels.next_index.clear();
        channels.pending.clear();
        // Waiters are collected before the flows are cleared; dropping them would leave their
        // senders waiting for room that never comes.
        for (auto& [id, flow] : channels.flows)
            for (auto& waiter : flow.waiters) waiters.push_back(std::move(waiter));
        channels.flows.clear();
    }
    // Run after unlocking, since a waiter may send or call when_room and so need the same lock.
    for (auto& waiter : waiters) contained("channel room", [&] { waiter(); });
}

} // namespace detail

std::optional<ChannelSender> AppHandle::channel(std::string_view webview_label, std::uint32_t id) const {
    auto w = m_state->webview_state(webview_label);
    if (!w || !w->alive) return std::nullopt;
    auto& channels = w->channels;
    // The sender is tied to the page shown now. After a reload its sends return false, and a new
    // one must be requested.
    return ChannelSender(channels, id, ChannelSenderGeneration::of(channels));
}

namespace detail {

namespace {

// Undoes percent-encoding: "a%3Ab" becomes "a:b". A "%" without two hex digits after it, as in
// "%zz" or a final "%4", is kept as it stands, and "+" is not turned into a space.
std::string decode_key(std::string_view encoded) {
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size() && g_ascii_isxdigit(encoded[i + 1]) &&
            g_ascii_isxdigit(encoded[i + 2])) {
            out.push_back(static_cast<char>(g_ascii_xdigit_value(encoded[i + 1]) * 16 + g_ascii_xdigit_value(encoded[i + 2])));
            i += 2;
        } else {
            out.push_back(encoded[i]);
        }
    }
    return out;
}

// A request without a body gives empty Bytes, which serve_ipc_request reads as null when the
// content type is JSON.
Bytes read_body(WebKitURISchemeRequest* request) {
    Bytes body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return body;
    std::uint8_t buf[16384];
    for (;;) {
        gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        body.insert(body.end(), buf, buf + n);
    }
    // The getter hands over a reference to the stream, so it is released here.
    g_object_unref(stream);
    return body;
}

std::vector<InvokeHeader> read_headers(WebKitURISchemeRequest* request) {
    std::vector<InvokeHeader> out;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (!headers) return out;
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char *name, *value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) out.push_back({name, value});
    return out;
}

// The "*" for headers lets the page send its own ones, such as KF-Channel-Id, and the engine may
// reuse this answer for 600 seconds.
void finish_preflight(WebKitURISchemeRequest* request, const std::string& origin) {
    respond(request, 204, "text/plain", origin,
            {{"Access-Control-Allow-Methods", "POST, OPTIONS"},
             {"Access-Control-Allow-Headers", "*"},
             {"Access-Control-Max-Age", "600"}},
            nullptr, 0);
}

// Ends the request as a failed load rather than a reply with a status. It is for requests that
// have no responder; one that has a responder must be answered through it. The error stays ours,
// so it is freed here.
void fail_request(WebKitURISchemeRequest* request, const char* message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

std::shared_ptr<Responder::State> responder_state(AppState& app, const std::shared_ptr<WindowState>& window,
                                                  WebKitURISchemeRequest* request, const std::string& origin_header) {
    auto state = std::make_shared<Responder::State>();
    state->app = app.weak_from_this();
    state->window = window;
    state->generation = window->generation.load();
    // The extra reference keeps the request valid after the scheme callback returns, since a
    // handler may reply much later; deliver gives it back.
    state->request = static_cast<WebKitURISchemeRequest*>(g_object_ref(request));
    state->allow_origin = origin_header;
    return state;
}

// One page call, from the engine's request to the handler. `responder` is set as soon as
// the call has one, so that a failure past that point can still answer the page.
void serve_ipc_request(WebKitURISchemeRequest* request, AppState* app, std::optional<Responder>& responder,
                       std::string& key) {
    // Read before the method is examined, because the preflight answer needs the Origin value too.
    std::vector<InvokeHeader> headers = read_headers(request);
    std::optional<std::string> origin_header;
    for (const auto& h : headers)
        if (g_ascii_strcasecmp(h.name.c_str(), "Origin") == 0) origin_header = h.value;

    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A preflight runs no command, so it is answered before the webview lookup and never gets a
    // responder.
    if (method && g_ascii_strcasecmp(method, "OPTIONS") == 0) {
        finish_preflight(request, origin_header.value_or(""));
        return;
    }

    auto window = app->window_for_view(webkit_uri_scheme_request_get_web_view(request));
    if (!window) {
        fail_request(request, "IPC request from an unknown webview");
        return;
    }
    if (!method || g_ascii_strcasecmp(method, "POST") != 0) {
        fail_request(request, "IPC requests must use POST");
        return;
    }

    std::string_view path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    // Drops one leading slash, so that "/name" and "name" give the same key.
    if (path.starts_with('/')) path.remove_prefix(1);

    Invoke invoke;
    invoke.key = decode_key(path);
    // Copied for on_ipc_request, which needs the name for its failure message after the invoke has
    // been moved away.
    key = invoke.key;
    invoke.headers = std::move(headers);
    // A child webview's calls carry its own label, under the window that holds it.
    invoke.caller.window_label = window->parent ? *window->parent : window->label;
    invoke.caller.webview_label = window->label;
    // The engine sets Origin on the page's cross-scheme fetch; a frame of another origin
    // is seen as that origin, not as the top page. A request without one is not taken for
    // the top page either: it keeps no origin, which never counts as the program's own.
    invoke.caller.origin = origin_header;
    invoke.responder = Responder(responder_state(*app, window, request, origin_header.value_or("")));
    // From here on a failure is answered through the responder, which ignores a second reply.
    responder = invoke.responder;

    Bytes body = read_body(request);
    auto type = invoke.header("Content-Type");
    // A prefix test, so "application/json; charset=utf-8" counts as JSON too.
    if (type && type->starts_with("application/json")) {
        std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        // An empty body is parsed as null, so a call without arguments is valid; body_text still
        // stays empty.
        auto parsed = core::json::parse(text.empty() ? std::string_view("null") : text);
        if (!parsed) {
            invoke.responder.reject(parsed.error().text());
            return;
        }
        invoke.body = std::move(*parsed);
        // text is a view into body, so body must stay unmoved on this branch until the copy is
        // made.
        invoke.body_text = std::string(text);
    } else {
        invoke.body = std::move(body);
    }
    app->handle_invoke(std::move(invoke), window);
}

// Called by the engine for each ipc request; data is the AppState passed in register_ipc_scheme.
// Exceptions are stopped here so that they do not unwind through the engine's C code.
void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    std::optional<Responder> responder;
    std::string key;
    auto failure = contained("ipc", [&] { serve_ipc_request(request, static_cast<AppState*>(data), responder, key); });
    if (!failure) return;
    // A handler that throws has a bug; the page still gets its one answer.
    if (responder) {
        // If the handler replied before it threw, that reply stands and this one is ignored.
        responder->reject("Command " + key + " failed: " + *failure);
    } else {
        fail_request(request, "IPC request failed");
    }
}

// The page's half of a queued channel message: it names the message in two headers and gets the
// body as the reply to this call.
void answer_channel_fetch(Invoke&& invoke, const std::shared_ptr<WindowState>& caller) {
    auto id_text = invoke.header("KF-Channel-Id");
    auto index_text = invoke.header("KF-Channel-Index");
    std::uint32_t id = 0;
    std::uint64_t index = 0;
    bool ok = id_text && index_text &&
              std::from_chars(id_text->data(), id_text->data() + id_text->size(), id).ec == std::errc{} &&
              std::from_chars(index_text->data(), index_text->data() + index_text->size(), index).ec == std::errc{};
    if (!ok) {
        invoke.responder.reject("channel fetch needs the KF-Channel-Id and KF-Channel-Index headers");
        return;
    }
    std::optional<std::variant<std::string, Bytes>> message;
    std::vector<std::function<void()>> waiters;
    {
        auto& channels = *caller->channels;
        std::lock_guard lock(channels.mutex);
        auto it = channels.pending.find({id, index});
        if (it != channels.pending.end()) {
            // The message leaves the queue when fetched, so asking again for the same index is
            // rejected.
            message = std::move(it->second);
            channels.pending.erase(it);
            // There is no flow if when_room was never called for this channel, and then nothing
            // has to be released.
            if (auto flow = channels.flows.find(id); flow != channels.flows.end()) {
                release_taken(flow->second, index);
                waiters = due_waiters(flow->second);
            }
        }
    }
    // The lock is released by now, so a waiter may send its next message on this channel straight
    // away.
    for (auto& waiter : waiters) contained("channel room", [&] { waiter(); });
    if (!message) {
        invoke.responder.reject(fmt::format("no data queued for channel {} message {}", id, index));
        return;
    }
    // A stored string is already JSON text and is passed on as it is; encoding it again would give
    // the page a quoted string.
    if (auto* json = std::get_if<std::string>(&*message)) invoke.responder.resolve_json(std::move(*json));
    else invoke.responder.resolve_bytes(std::move(std::get<Bytes>(*message)));
}

} // namespace

// Tries the channel fetch first, then the access check, then plugin commands, then the program's
// handler. Calls that find no taker are rejected, so the page is not left waiting.
void AppState::handle_invoke(Invoke&& invoke, const std::shared_ptr<WindowState>& caller) {
    // Handled ahead of the access check; it reads just the queue of the webview that made the
    // call.
    if (invoke.key == channel_fetch_key) {
        answer_channel_fetch(std::move(invoke), caller);
        return;
    }
    // Without access rules every command is refused rather than allowed.
    if (!access) {
        invoke.responder.reject("Command " + invoke.key + " not allowed by ACL");
        return;
    }
    auto granted = access->check(invoke.key, invoke.caller);
    if (!granted) {
        invoke.responder.reject(granted.error());
        return;
    }
    // The handler receives what the check granted along with the call.
    invoke.grant = std::move(*granted);

    AppHandle app = handle();
    // This view, and those cut from it below, point into invoke.key, so they must not be used once
    // invoke has been moved.
    std::string_view key = invoke.key;
    if (key.starts_with("plugin:")) {
        // 7 is the length of "plugin:". The first bar splits the rest: "plugin:fs|read" gives name
        // "fs" and command "read".
        std::string_view rest = key.substr(7);
        auto bar = rest.find('|');
        if (bar != std::string_view::npos) {
            std::string_view name = rest.substr(0, bar), command = rest.substr(bar + 1);
            const Plugin* plugin = nullptr;
            // A core area wins over a plugin of the same name; among plugins the first match is
            // taken.
            if (auto it = core.find(name); it != core.end()) plugin = &it->second;
            for (const auto& p : plugins)
                if (!plugin && p.name() == name) plugin = &p;
            if (plugin) {
                if (auto c = plugin->commands().find(command); c != plugin->commands().end()) {
                    Responder responder = invoke.responder;
                    c->second(app, std::move(invoke));
                    (void)responder;
                    return;
                }
            }
        }
        // Reached when the bar is missing, the plugin is unknown or it lacks the command. Keys
        // with this prefix are never passed to the program's handler.
        invoke.responder.reject("Command " + invoke.key + " not found");
        return;
    }

    // The responder and the message are both taken before invoke is moved, as they are needed
    // afterwards if the handler declines.
    Responder responder = invoke.responder;
    std::string missing = "Command " + invoke.key + " not found";
    // True means the handler took the call and owes the reply, which may come later. False, or no
    // handler at all, leads to the rejection below.
    bool handled = invoke_handler && invoke_handler(app, std::move(invoke));
    if (!handled) responder.reject(missing);
}

// Top-level windows are searched before child webviews. A null or unknown view gives null, which
// serve_ipc_request answers with an error.
std::shared_ptr<WindowState> AppState::window_for_view(WebKitWebView* view) const {
    if (!view) return nullptr;
    for (const auto& [label, w] : windows)
        if (w->view == view) return w;
    for (const auto& [label, w] : children)
        if (w->view == view) return w;
    return nullptr;
}

void register_ipc_scheme(AppState& app) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context);
    // Registered as secure so that pages loaded over a secure scheme may call it without being
    // blocked as mixed content, and below as CORS-enabled so that their cross-origin fetches are
    // permitted.
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
    // The engine keeps a plain pointer to app, so app must outlive any request this context can
    // still deliver.
    webkit_web_context_register_uri_scheme(app.web_context, "ipc", on_ipc_request, &app, nullptr);
}

} // namespace detail

// For callers outside the page (benchmarks, tests): a responder that hands the reply to
// `sink` on whatever thread finishes it.
Responder make_detached_responder(std::function<void(InvokeReply)> sink) {
    // No application, window or request is set: finish calls the sink before it looks for them, at
    // most once. With an empty sink the reply is dropped.
    auto state = std::make_shared<Responder::State>();
    state->sink = std::move(sink);
    return Responder(state);
}

} // namespace webshell
