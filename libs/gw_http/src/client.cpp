// The libcurl transfer engine behind every `Client`: one process-wide thread drives a
// curl multi handle; coroutines hand it transfers and are woken through a one-slot
// channel per transfer when the head, a body piece or the end arrives. A consumer that
// reads slowly pauses its transfer (libcurl's write pause) instead of letting the body
// pile up in memory; reading again resumes it.
#include "gw_http/client.hpp"

#include "settings.hpp"

#include <url/url.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace gw_http {
namespace detail {
namespace {

// Body bytes held for a reader before the transfer pauses, and the level at which a
// paused transfer resumes.
constexpr std::size_t pause_above = 1 << 20;
// The pause check precedes the append, so the buffer can exceed 1,048,576 bytes by one piece.
// Reading must then bring it under 262,144 before the transfer resumes; the wide gap keeps it from
// pausing and resuming at nearly every piece.
constexpr std::size_t resume_below = 256 << 10;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

bool token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (!token_char(c)) return false;
    }
    return true;
}

// An empty value passes. CR (0x0D) and LF (0x0A) are below 0x20 and so refused; the loop variable
// is unsigned so that bytes from 0x80 up do not turn negative and stay allowed.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// Codes not listed become transport. libcurl's error buffer usually says more than the generic
// text for the code, so it is preferred when it holds anything. For example, a redirect to plain
// HTTP on an HTTPS-only client ends as CURLE_UNSUPPORTED_PROTOCOL and is reported as scheme.
Error error_of(CURLcode code, const char* detail_text) {
    Error e;
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: e.kind = Error::Kind::timeout; break;
    case CURLE_TOO_MANY_REDIRECTS: e.kind = Error::Kind::redirect; break;
    case CURLE_UNSUPPORTED_PROTOCOL: e.kind = Error::Kind::scheme; break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: e.kind = Error::Kind::connect; break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: e.kind = Error::Kind::tls; break;
    default: e.kind = Error::Kind::transport; break;
    }
    e.message = (detail_text && *detail_text) ? std::string(detail_text) : std::string(curl_easy_strerror(code));
    return e;
}

} // namespace

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state one request shares between its coroutine and the engine thread. The fields above m are
// filled before the engine gets the transfer; those from head_ready to error are then read and
// written under m. The object must stay at one address, since libcurl holds pointers to it, to
// errbuf and to request_body.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    using Signal = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

    // One slot is enough: a signal means only that the state changed, and the waiter looks at the
    // state under the lock. When the slot is taken, try_send in notify drops the new signal, and
    // the one already waiting covers it.
    explicit Transfer(const asio::any_io_executor& executor) : signal(executor, 1) {}
    ~Transfer() {
        // The easy handle goes first because it still refers to the lists, which libcurl does not
        // copy. By now it is out of the multi handle, since the engine's map holds a reference
        // until then.
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
        if (resolve_list) curl_slist_free_all(resolve_list);
        if (connect_to_list) curl_slist_free_all(connect_to_list);
    }

    // Called on the engine thread with the state lock held by the caller.
    void notify() { signal.try_send(asio::error_code{}, 0); }

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    curl_slist* connect_to_list = nullptr;
    std::string request_body;
    char errbuf[CURL_ERROR_SIZE] = {};
    bool follows_redirects = false;

    std::mutex m;
    bool head_ready = false;
    int status = 0;
    std::vector<Header> pending;  // headers of the response being received
    std::vector<Header> headers;  // headers of the final response
    std::optional<std::uint64_t> content_length;
    std::string effective_url;
    std::deque<std::string> chunks;
    std::size_t buffered = 0;
    bool paused = false;
    bool resume_requested = false;
    bool done = false;
    bool abandoned = false;
    std::optional<Error> error;

    Signal signal;
};

namespace {

// The caller holds the lock. libcurl reports -1 for an unknown length, which leaves content_length
// empty, while 0 is kept as a real length. The headers are a copy of pending, so header lines that
// come after the body do not change them.
void mark_head(Transfer& t) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.status = static_cast<int>(code);
    t.headers = t.pending;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        t.content_length = static_cast<std::uint64_t>(length);
    }
    char* url = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) t.effective_url = url;
    t.head_ready = true;
}

// Gets one complete header line per call, on the engine thread from within libcurl. Lines collect
// in pending until the blank line that ends the head. Returning fewer bytes than were given makes
// libcurl abort the transfer, which is how an abandoned one ends early.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    std::lock_guard lock(t.m);
    if (t.abandoned) return 0;
    // A status line opens each response, so the headers of an earlier one, such as a 302 before
    // the final 200, are dropped here.
    if (line.starts_with("HTTP/")) {
        t.pending.clear();
        return n;
    }
    if (trim(line).empty()) {
        // End of one response's head: final unless it is informational or a redirect
        // that libcurl is about to follow.
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200) return n;
        bool has_location = false;
        for (const auto& h : t.pending) has_location = has_location || iequals(h.name, "location");
        // When redirects are followed, a 302 with a Location header is skipped, while a 302
        // without one, or a 304, is a final answer. After no_redirects a 302 is handed to the
        // caller like any other response.
        if (t.follows_redirects && code >= 300 && code < 400 && code != 304 && has_location) return n;
        if (!t.head_ready) {
            mark_head(t);
            t.notify();
        }
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t.pending.push_back(Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::lock_guard lock(t.m);
    if (t.abandoned) return 0;
    if (!t.head_ready) mark_head(t);
    // The piece is refused here, not lost: libcurl keeps it and delivers it again once the
    // transfer is resumed. No signal is sent, because at this level the reader still has pieces
    // queued.
    if (t.buffered >= pause_above) {
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t.chunks.emplace_back(data, n);
    t.buffered += n;
    t.notify();
    return n;
}

// The process-wide transfer thread.
class Engine {
public:
    static Engine& instance() {
        // Never destroyed: transfers may still be in flight while the process exits.
        static Engine* engine = new Engine();
        return *engine;
    }

    void add(std::shared_ptr<Transfer> t) {
        submit([this, t = std::move(t)]() mutable {
            CURL* easy = t->easy;
            // Entering the map first keeps the transfer alive for as long as libcurl may use it.
            // If libcurl refuses the handle, the failure travels through the same done and error
            // fields as a later one, so send needs no special path.
            m_active.emplace(easy, t);
            if (curl_multi_add_handle(m_multi, easy) != CURLM_OK) {
                m_active.erase(easy);
                std::lock_guard lock(t->m);
                t->error = Error{Error::Kind::transport, "could not start the transfer"};
                t->done = true;
                t->notify();
            }
        });
    }

    void resume(std::shared_ptr<Transfer> t) {
        submit([this, t = std::move(t)] {
            if (!m_active.contains(t->easy)) return;
            {
                std::lock_guard lock(t->m);
                // Both flags are cleared before curl_easy_pause, and the lock is released, because
                // that call can deliver the held-back data at once through on_body, which takes
                // the same lock and may set paused again.
                t->paused = false;
                t->resume_requested = false;
            }
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
        });
    }

    void remove(std::shared_ptr<Transfer> t) {
        submit([this, t = std::move(t)] { finish(t->easy); });
    }

private:
    Engine() {
        global_init();
        // The multi handle must exist before the thread starts, because run uses it at once.
        m_multi = curl_multi_init();
        m_thread = std::thread([this] { run(); });
        m_thread.detach();
    }

    // Carries work from any thread to the engine thread, where jobs run in the order submitted.
    // The wakeup comes after the push, so the poll it ends is followed by a round that finds the
    // job; without it the job could wait out the one-second poll timeout.
    void submit(std::function<void()> job) {
        {
            std::lock_guard lock(m_queue_lock);
            m_queue.push_back(std::move(job));
        }
        curl_multi_wakeup(m_multi);
    }

    // Runs only on the engine thread. An unknown handle is ignored, so a remove that arrives after
    // the transfer ended by itself does nothing. The handle leaves the multi handle before the map
    // entry goes, because erasing can drop the last reference and clean the handle up.
    void finish(CURL* easy) {
        auto it = m_active.find(easy);
        if (it == m_active.end()) return;
        curl_multi_remove_handle(m_multi, easy);
        m_active.erase(it);
    }

    void run() {
        for (;;) {
            std::vector<std::function<void()>> jobs;
            {
                std::lock_guard lock(m_queue_lock);
                // Jobs are swapped out and run without the queue lock. A job may lock a transfer,
                // while chunk calls submit with a transfer locked; taking the two locks in the
                // opposite order here could deadlock.
                jobs.swap(m_queue);
            }
            for (auto& job : jobs) job();
            int running = 0;
            curl_multi_perform(m_multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = m_active.find(msg->easy_handle);
                if (it == m_active.end()) continue;
                // This copy keeps the transfer, and the mutex inside it, alive after finish erases
                // the map entry.
                auto t = it->second;
                {
                    std::lock_guard lock(t->m);
                    if (msg->data.result != CURLE_OK) {
                        t->error = error_of(msg->data.result, t->errbuf);
                    } else if (!t->head_ready) {
                        mark_head(*t);
                    }
                    t->done = true;
                    t->notify();
                }
                finish(msg->easy_handle);
            }
            curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* m_multi = nullptr;
    std::thread m_thread;
    std::mutex m_queue_lock;
    std::vector<std::function<void()>> m_queue;
    // Used only on the engine thread, by jobs and by run, so it has no lock of its own. Each entry
    // owns a reference to its transfer.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> m_active;
};

// The lower-case name wins, and a variable that is set but empty counts as unset: with http_proxy
// empty and HTTP_PROXY filled, the upper-case value is returned.
std::optional<std::string> env_either(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* v = std::getenv(name);
        if (v && *v) return std::string(v);
    }
    return std::nullopt;
}

bool setopt_ok(CURLcode rc) { return rc == CURLE_OK; }

// Applies the client's settings and the request to a fresh easy handle.
std::expected<void, Error> configure(Transfer& t, const Settings& s, Request& request, const url::Url& target) {
    CURL* e = t.easy;
    bool ok = true;
    // Remembers a failure without stopping: the setopt call is an argument and is made each time,
    // so a bad option surfaces as one error at the end.
    auto set = [&](CURLcode rc) { ok = ok && setopt_ok(rc); };

    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf));
    set(curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, s.https_only ? "https" : "http,https"));
    set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, s.https_only ? "https" : "http,https"));
    if (s.max_redirects) {
        set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
        set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(*s.max_redirects)));
        // on_header needs this to tell a redirect that will be followed from a final 3xx answer. A
        // limit of 0 makes the first redirect fail with kind redirect, whereas no_redirects hands
        // the 3xx over as a response.
        t.follows_redirects = true;
    } else {
        set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    }
    // The request's own limit wins over the client's. The count is raised to at least 1 because
    // libcurl reads 0 as no limit at all, the opposite of what a limit of 0 ms asks for.
    if (auto limit = request.timeout ? request.timeout : s.timeout) {
        set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, limit->count()))));
    }
    if (s.connect_timeout) {
        set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(std::max<std::int64_t>(1, s.connect_timeout->count()))));
    }
    if (!s.user_agent.empty()) set(curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent.c_str()));
    set(curl_easy_setopt(e, CURLOPT_SSLVERSION,
                         static_cast<long>(s.min_tls_minor >= 3 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2) |
                             static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT)));
    if (s.trust == Trust::builtin) {
        // Only the given roots: no CA file, no CA directory, so the system store is never read.
        set(curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr)));
        set(curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
        curl_blob blob{const_cast<char*>(s.roots_pem.data()), s.roots_pem.size(), CURL_BLOB_COPY};
        set(curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob));
    }
    // libcurl reads only the lower-case http_proxy; the proxy is chosen here from both.
    std::string proxy;
    std::string no_proxy;
    if (s.proxies == Proxies::environment) {
        const auto& env = s.proxy_env;
        // The scheme of the requested URL picks the variable, with the value for all schemes as
        // the fallback: an HTTPS target with only ALL_PROXY set uses that one.
        if (target.scheme() == "https") {
            proxy = env.https.value_or(env.all.value_or(""));
        } else {
            proxy = env.http.value_or(env.all.value_or(""));
        }
        no_proxy = env.no_proxy.value_or("");
    }
    set(curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str()));
    set(curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str()));
    set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    if (!s.resolve.empty()) {
        // A pooled connection may have been made to another address of the same host.
        for (const auto& entry : s.resolve) t.resolve_list = curl_slist_append(t.resolve_list, entry.c_str());
        set(curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve_list));
        set(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
        set(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
    }
    if (!s.connect_to.empty()) {
        for (const auto& entry : s.connect_to) t.connect_to_list = curl_slist_append(t.connect_to_list, entry.c_str());
        set(curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connect_to_list));
        set(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
        set(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
    }

    bool has_content_type = false;
    auto add_header = [&](const Header& h) {
        if (iequals(h.name, "content-type")) has_content_type = true;
        // "Name;" is how curl sends a header whose value is empty ("Name:" would drop it).
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        t.header_list = curl_slist_append(t.header_list, line.c_str());
    };
    for (const auto& h : s.default_headers) add_header(h);
    for (const auto& h : request.headers) add_header(h);
    // A name with a colon and nothing after it removes a header libcurl would add itself; here it
    // prevents the "Expect: 100-continue" that could hold a larger upload back.
    t.header_list = curl_slist_append(t.header_list, "Expect:");

    // libcurl keeps only the pointer given to CURLOPT_POSTFIELDS, so the body must live in the
    // transfer as long as the handle does. Its size is set explicitly, so a body may contain NUL
    // bytes.
    t.request_body = std::move(request.body);
    const std::string& method = request.method;
    if (method == "GET") {
        set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
    } else if (method == "HEAD") {
        set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
    } else {
        // CUSTOMREQUEST changes just the method word. A PUT with content borrows the POST
        // machinery to send it, while a DELETE without any sends no body. HEAD is kept apart
        // above: as a mere method word it would leave libcurl waiting for a body.
        if (method != "POST") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str()));
        if (method == "POST" || !t.request_body.empty()) {
            set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size())));
            set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.data()));
            // libcurl would otherwise label every body as a form.
            if (!has_content_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
        }
    }
    set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header));
    set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
    if (!ok) return std::unexpected(Error{Error::Kind::builder, "the HTTP client settings could not be applied"});
    return {};
}

// Returns false when the wait ended with an error, which is how cancellation shows; as_tuple
// delivers it as a value in place of an exception. A true result promises nothing about the state,
// since an old signal may still sit in the slot, so callers check again.
asio::awaitable<bool> wait_signal(Transfer& t) {
    auto [ec, ignored] = co_await t.signal.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
}

} // namespace
} // namespace detail

// ----- Response -----

Response::Response(std::shared_ptr<detail::Transfer> transfer) : m_transfer(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        // The response being overwritten is dropped first, or its transfer would go on with no
        // reader. Asking for removal after the transfer has ended does nothing, because finish
        // ignores unknown handles.
        if (m_transfer) {
            {
                std::lock_guard lock(m_transfer->m);
                m_transfer->abandoned = true;
            }
            detail::Engine::instance().remove(m_transfer);
        }
        m_transfer = std::move(other.m_transfer);
        m_status = other.m_status;
        m_headers = std::move(other.m_headers);
        m_content_length = other.m_content_length;
        m_url = std::move(other.m_url);
    }
    return *this;
}

Response::~Response() {
    if (!m_transfer) return;
    bool finished;
    {
        std::lock_guard lock(m_transfer->m);
        // Setting abandoned makes the callbacks refuse further data even before the remove job
        // runs. Once done is set the engine takes the handle out itself, so no job is needed.
        m_transfer->abandoned = true;
        finished = m_transfer->done;
    }
    if (!finished) detail::Engine::instance().remove(m_transfer);
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : m_headers) {
        if (detail::iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

// Buffered pieces are handed out before the end or an error is reported, so a body cut off midway
// yields what arrived and then the failure. After the end, further calls return nullopt again. The
// response must stay in place while a call waits, and one signal wakes one waiter, so one
// coroutine reads at a time. Cancelling a wait does not end the transfer; dropping the response
// does.
asio::awaitable<std::expected<std::optional<std::string>, Error>> Response::chunk() {
    auto& t = *m_transfer;
    for (;;) {
        bool resume = false;
        {
            std::lock_guard lock(t.m);
            if (!t.chunks.empty()) {
                std::string piece = std::move(t.chunks.front());
                t.chunks.pop_front();
                t.buffered -= piece.size();
                // resume_requested keeps one pause from queueing several resume jobs before the
                // engine has acted. With 300,000 bytes held, taking a 50,000-byte piece leaves
                // 250,000, below 262,144, and asks once; the next read does not ask again.
                if (t.paused && !t.resume_requested && t.buffered < detail::resume_below) {
                    t.resume_requested = true;
                    resume = true;
                }
                if (resume) detail::Engine::instance().resume(m_transfer);
                co_return std::optional<std::string>(std::move(piece));
            }
            if (t.done) {
                if (t.error) co_return std::unexpected(*t.error);
                co_return std::optional<std::string>();
            }
        }
        if (auto signalled = co_await detail::wait_signal(t); !signalled)
            co_return std::unexpected(Error{Error::Kind::cancelled, "request cancelled"});
    }
}

// ----- Client -----

asio::awaitable<std::expected<Response, Error>> Client::send(Request request) const {
    // The settings are only borrowed, so the client must live until configure has run. libcurl
    // copies the strings and the roots, so the transfer does not refer to them later.
    const detail::Settings& s = *m_settings;
    auto target = url::Url::parse(request.url);
    if (!target) {
        co_return std::unexpected(Error{Error::Kind::scheme, "builder error: " + std::string(target.error().message())});
    }
    if (target->scheme() != "https" && (s.https_only || target->scheme() != "http")) {
        co_return std::unexpected(Error{Error::Kind::scheme, "URL scheme is not allowed"});
    }
    request.url = target->href();
    // A header line libcurl can send as given: a token name and a value without line
    // breaks or other control bytes, so no value can end its line early and add headers
    // of its own. The failure never quotes the value: it may be a credential.
    for (const auto& h : request.headers) {
        if (!detail::valid_header_name(h.name)) {
            co_return std::unexpected(Error{Error::Kind::builder, "builder error: invalid header name"});
        }
        if (!detail::valid_header_value(h.value)) {
            co_return std::unexpected(Error{Error::Kind::builder, "builder error: invalid value for header " + h.name});
        }
    }

    auto executor = co_await asio::this_coro::executor;
    auto t = std::make_shared<detail::Transfer>(executor);
    t->easy = curl_easy_init();
    if (!t->easy) co_return std::unexpected(Error{Error::Kind::builder, "could not create a transfer"});
    if (auto configured = detail::configure(*t, s, request, *target); !configured) {
        co_return std::unexpected(configured.error());
    }
    detail::Engine::instance().add(t);

    for (;;) {
        {
            std::lock_guard lock(t->m);
            // The state is checked before each wait, since the head may already have come. The
            // head is looked at before done: when a response fails after its head, send still
            // succeeds and chunk reports the error.
            if (t->head_ready) break;
            if (t->done) {
                if (t->error) co_return std::unexpected(*t->error);
                break;
            }
        }
        if (auto signalled = co_await detail::wait_signal(*t); !signalled) {
            {
                std::lock_guard lock(t->m);
                // No Response exists yet whose destructor would end the transfer, so cancellation
                // has to do it here.
                t->abandoned = true;
            }
            detail::Engine::instance().remove(t);
            co_return std::unexpected(Error{Error::Kind::cancelled, "request cancelled"});
        }
    }
    Response response(t);
    {
        std::lock_guard lock(t->m);
        response.m_status = t->status;
        response.m_headers = t->headers;
        response.m_content_length = t->content_length;
        response.m_url = t->effective_url;
    }
    co_return response;
}

asio::awaitable<std::expected<Response, Error>> Client::get(std::string url) const {
    Request request;
    request.url = std::move(url);
    co_return co_await send(std::move(request));
}

const std::string& Client::user_agent() const { return m_settings->user_agent; }
std::optional<std::chrono::milliseconds> Client::timeout() const { return m_settings->timeout; }
std::optional<std::chrono::milliseconds> Client::connect_timeout() const { return m_settings->connect_timeout; }
std::optional<std::uint32_t> Client::max_redirects() const { return m_settings->max_redirects; }
Proxies Client::proxies() const { return m_settings->proxies; }
bool Client::https_only() const { return m_settings->https_only; }
Trust Client::trust() const { return m_settings->trust; }
std::size_t Client::root_count() const { return m_settings->roots_der.size(); }

// ----- ClientBuilder -----

ClientBuilder::ClientBuilder() : m_settings(std::make_unique<detail::Settings>()) {}
// Copies get settings of their own, so changing one builder does not affect the other. The source
// must not have been moved from, since its settings are dereferenced.
ClientBuilder::ClientBuilder(const ClientBuilder& other) : m_settings(std::make_unique<detail::Settings>(*other.m_settings)) {}
ClientBuilder& ClientBuilder::operator=(const ClientBuilder& other) {
    if (this != &other) m_settings = std::make_unique<detail::Settings>(*other.m_settings);
    return *this;
}
ClientBuilder::ClientBuilder(ClientBuilder&&) noexcept = default;
ClientBuilder& ClientBuilder::operator=(ClientBuilder&&) noexcept = default;
ClientBuilder::~ClientBuilder() = default;

ClientBuilder& ClientBuilder::user_agent(std::string value) {
    m_settings->user_agent = std::move(value);
    return *this;
}
ClientBuilder& ClientBuilder::timeout(std::chrono::milliseconds limit) {
    m_settings->timeout = limit;
    return *this;
}
ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds limit) {
    m_settings->connect_timeout = limit;
    return *this;
}
ClientBuilder& ClientBuilder::redirects(std::uint32_t limit) {
    m_settings->max_redirects = limit;
    return *this;
}
ClientBuilder& ClientBuilder::no_redirects() {
    m_settings->max_redirects.reset();
    return *this;
}
ClientBuilder& ClientBuilder::proxies(Proxies mode) {
    m_settings->proxies = mode;
    return *this;
}
ClientBuilder& ClientBuilder::https_only(bool on) {
    m_settings->https_only = on;
    return *this;
}
// configure reads 3 or more as TLS 1.3 and anything lower as TLS 1.2.
ClientBuilder& ClientBuilder::min_tls_version(int minor) {
    m_settings->min_tls_minor = minor;
    return *this;
}
ClientBuilder& ClientBuilder::builtin_roots_only() {
    m_settings->trust = Trust::builtin;
    return *this;
}
ClientBuilder& ClientBuilder::add_root_der(std::string der) {
    m_settings->roots_der.push_back(std::move(der));
    return *this;
}
ClientBuilder& ClientBuilder::resolve_to(std::string host, std::uint16_t port, std::vector<std::string> addresses) {
    std::string entry = host + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i) entry += ",";
        // An address with a colon is taken as IPv6 and gets brackets unless it already has them,
        // as libcurl's host:port:address form uses colons itself. front() is read only after a
        // colon was found, so it is not called on an empty text.
        bool v6 = addresses[i].find(':') != std::string::npos && addresses[i].front() != '[';
        entry += v6 ? "[" + addresses[i] + "]" : addresses[i];
    }
    m_settings->resolve.push_back(std::move(entry));
    return *this;
}

ClientBuilder& ClientBuilder::connect_to(std::string host, std::uint16_t port, std::string to_host,
                                         std::uint16_t to_port) {
    m_settings->connect_to.push_back(host + ":" + std::to_string(port) + ":" + to_host + ":" + std::to_string(to_port));
    return *this;
}

ClientBuilder& ClientBuilder::default_header(std::string name, std::string value) {
    m_settings->default_headers.push_back(Header{std::move(name), std::move(value)});
    return *this;
}

std::expected<Client, Error> ClientBuilder::build() const {
    detail::global_init();
    // The client gets its own copy, so the builder can be changed and used again without affecting
    // clients already built.
    auto settings = std::make_shared<detail::Settings>(*m_settings);
    if (settings->trust == Trust::builtin) {
        // Each root must be a certificate; the TLS layer takes them as one PEM bundle.
        BIO* out = BIO_new(BIO_s_mem());
        if (!out) return std::unexpected(Error{Error::Kind::builder, "builder error: out of memory"});
        for (const auto& der : settings->roots_der) {
            const auto* p = reinterpret_cast<const unsigned char*>(der.data());
            X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            if (!cert) {
                BIO_free(out);
                return std::unexpected(Error{Error::Kind::builder, "builder error: a root certificate does not parse"});
            }
            PEM_write_bio_X509(out, cert);
            X509_free(cert);
        }
        char* data = nullptr;
        // data points into the BIO's own memory, so the text is copied into roots_pem before the
        // BIO is freed.
        long len = BIO_get_mem_data(out, &data);
        settings->roots_pem.assign(data, static_cast<std::size_t>(len));
        BIO_free(out);
    }
    // The environment is read at each build, and later changes to it do not reach a client already
    // built.
    if (settings->proxies == Proxies::environment) {
        settings->proxy_env.http = detail::env_either("http_proxy", "HTTP_PROXY");
        settings->proxy_env.https = detail::env_either("https_proxy", "HTTPS_PROXY");
        settings->proxy_env.all = detail::env_either("all_proxy", "ALL_PROXY");
        settings->proxy_env.no_proxy = detail::env_either("no_proxy", "NO_PROXY");
    }
    return Client(std::move(settings));
}

} // namespace gw_http
