// The webview prompter: its table of open prompts, the events to the page and the wait
// for an answer.
#include "device/prompts.hpp"

#include <core/select.hpp>
#include <util/util.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/random.h>

#include <array>
#include <cerrno>

namespace device {

// Puts prompts to the page and turns an answer, a withdrawal or a timeout into the result of one
// awaitable. ask stores a sender in the mutex-guarded table under the prompt's id, emits the
// prompt event and returns wait_for, which races the answer channel against the deadline. answer
// and withdraw_gateway take entries out of that table, the first sending a value and the second
// dropping the sender, so the wait ends empty. Asks can share an id, so each gets its own token,
// and cleaning up after one can't remove the entry of a later one.
std::string_view answer_name(Answer answer) {
    switch (answer) {
    case Answer::once: return "once";
    case Answer::always: return "always";
    case Answer::deny: return "deny";
    }
    return "deny";
}

namespace {

// Used for the list in the error text; keep it in step with answer_named and answer_name.
constexpr std::array<std::string_view, 3> ANSWER_NAMES = {"once", "always", "deny"};

std::optional<Answer> answer_named(std::string_view name) {
    if (name == "once") return Answer::once;
    if (name == "always") return Answer::always;
    if (name == "deny") return Answer::deny;
    return std::nullopt;
}

core::json::Error unknown_variant(std::string_view name) {
    return core::json::Error{"unknown variant `" + std::string(name) + "`, expected " +
                             core::json::expected_names(ANSWER_NAMES)};
}

} // namespace

// Takes two shapes, the plain string "once" and the one-member object {"once": null}. An unknown
// name is reported as such in either shape, and {"once": 1} fails on the type of its inner value.
core::json::Result<Answer> read_json(const core::json::Value& value, core::json::Tag<Answer>) {
    if (value.is_string()) {
        const auto& name = value.get_ref<const std::string&>();
        if (auto a = answer_named(name)) return *a;
        return std::unexpected(unknown_variant(name));
    }
    if (value.is_object() && value.size() == 1) {
        auto it = value.begin();
        const std::string& name = it.key();
        const core::json::Value& inner = it.value();
        auto a = answer_named(name);
        if (!a) return std::unexpected(unknown_variant(name));
        if (!inner.is_null()) return std::unexpected(core::json::invalid_type(inner, "unit variant"));
        return *a;
    }
    return std::unexpected(core::json::invalid_type(value, "enum Answer"));
}

std::string_view kind_name(PromptKind kind) {
    switch (kind) {
    case PromptKind::trust: return "trust";
    case PromptKind::call: return "call";
    case PromptKind::attach: return "attach";
    case PromptKind::clipboard: return "clipboard";
    case PromptKind::screen_permission: return "screen_permission";
    }
    return "trust";
}

// The gateway and preview are left out when unset rather than written as null.
nlohmann::ordered_json prompt_json(const Prompt& prompt) {
    nlohmann::ordered_json out;
    out["id"] = prompt.id;
    out["kind"] = kind_name(prompt.kind);
    out["pluginId"] = prompt.plugin_id;
    out["title"] = prompt.title;
    out["lines"] = prompt.lines;
    out["canAlways"] = prompt.can_always;
    if (prompt.gateway) out["gateway"] = *prompt.gateway;
    if (prompt.preview) out["preview"] = *prompt.preview;
    return out;
}

namespace prompts {

std::string new_id() {
    std::array<std::uint8_t, 12> bytes{};
    std::size_t filled = 0;
    // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on from where
    // the last call stopped.
    while (filled < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            // The kernel's random source blocks rather than fails once it is seeded; a
            // failure here is not something a prompt can recover from.
            if (errno == EINTR) continue;
            std::abort();
        }
        filled += static_cast<std::size_t>(n);
    }
    return "dp-" + util::hex(std::span<const std::uint8_t>(bytes));
}

} // namespace prompts

namespace {

using Table = WebviewPrompter::Table;

// Accepts a null emitter and ignores a failed emit, so it can be called from a destructor.
void emit_closed(kestrafin::EventEmitter* events, const std::string& id) {
    if (events) (void)events->emit_to(prompts::WINDOW, prompts::CLOSED_EVENT, nlohmann::ordered_json{{"id", id}});
}

// One ask's hold on its entry. When the ask is dropped before it finished (cancelled, or
// never awaited), its own entry goes and the page is told the prompt is over.
struct Ticket {
    // Shared ownership keeps the table and the emitter alive for a wait that outlasts the
    // prompter.
    std::shared_ptr<Table> table;
    std::shared_ptr<kestrafin::EventEmitter> events;
    std::string id;
    std::uint64_t token = 0;
    bool done = false;

    Ticket(std::shared_ptr<Table> t, std::shared_ptr<kestrafin::EventEmitter> e, std::string i, std::uint64_t k)
        : table(std::move(t)), events(std::move(e)), id(std::move(i)), token(k) {}
    // Marks the source as done, because a moved-from ticket is still destroyed. Without this,
    // handing the ticket on to wait_for would look like a dropped ask.
    Ticket(Ticket&& other) noexcept
        : table(std::move(other.table)), events(std::move(other.events)), id(std::move(other.id)), token(other.token),
          done(std::exchange(other.done, true)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;

    // Removes this ask's entry if it is still the one under the id; never a later one.
    void remove_own() {
        if (!table) return;
        // Declared before the lock so that it is destroyed after it. Whatever the closing channel
        // sets off then runs without the table's mutex held.
        std::optional<core::OneshotSender<Answer>> dropped;
        std::lock_guard lock(table->mutex);
        auto it = table->entries.find(id);
        if (it != table->entries.end() && it->second.token == token) {
            dropped.emplace(std::move(it->second.sender));
            table->entries.erase(it);
        }
    }

    ~Ticket() {
        // After a finished wait, or in a moved-from ticket, there is nothing left to clean up or
        // announce.
        if (done || !table) return;
        remove_own();
        emit_closed(events.get(), id);
    }
};

// Takes the receiver and ticket by value so that they live in the coroutine's frame. Destroying
// the frame at any point destroys the ticket, which then cleans up.
PromptWait wait_for(core::OneshotReceiver<Answer> receiver, Ticket ticket, bool emitted,
                    std::chrono::milliseconds deadline) {
    if (!emitted) {
        // The page never saw it: nothing to close there.
        ticket.remove_own();
        ticket.done = true;
        co_return std::nullopt;
    }
    // The deadline starts with this first wait.
    using Got = std::optional<Answer>;  // none: the channel closed without an answer
    // Three outcomes: an outer none for a cancelled wait, an empty Got for a closed channel, and a
    // Got with the answer. The lambda is kept in a named variable because its captures live in it
    // and not in the coroutine it starts.
    auto answer = [&receiver]() -> asio::awaitable<std::optional<Got>> {
        auto got = co_await receiver.receive();
        if (got) co_return Got(*got);
        if (got.error() == core::WaitError::cancelled) co_return std::nullopt;
        co_return Got();
    };
    auto timer = [deadline]() -> asio::awaitable<std::optional<Got>> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer t(executor, deadline);
        auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return Got();
    };
    std::vector<asio::awaitable<std::optional<Got>>> branches;
    branches.push_back(answer());
    branches.push_back(timer());
    auto done = co_await core::select(std::move(branches));
    if (done.empty()) co_return std::nullopt;  // cancelled: the ticket cleans up when dropped

    Got result;
    // Both branches can finish together. An empty value from the timer doesn't overwrite an
    // answer, whichever comes first in the list.
    for (const auto& d : done)
        if (d.value) result = d.value;
    // Must come before the last look at the receiver. answer sends while holding the table's
    // mutex, so once this call returns an answer has either been delivered already or will find no
    // entry.
    ticket.remove_own();
    ticket.done = true;
    // An answer delivered while the wait was ending still wins.
    if (!result) {
        if (auto late = receiver.try_receive()) result = *late;
    }
    // Covers both a timeout and a closed channel; after a real answer the page gets no closed
    // event from here.
    if (!result) emit_closed(ticket.events.get(), ticket.id);
    co_return result;
}

} // namespace

WebviewPrompter::WebviewPrompter(std::shared_ptr<kestrafin::EventEmitter> events, Timing timing)
    : m_events(std::move(events)), m_table(std::make_shared<Table>()), m_timing(timing) {}

// Not a coroutine itself: the entry is made and the page told during this call, before the result
// is awaited. Only the deadline waits for the first await.
PromptWait WebviewPrompter::ask(Prompt prompt) {
    auto [sender, receiver] = core::oneshot<Answer>();
    std::uint64_t token = 0;
    {
        std::optional<core::OneshotSender<Answer>> replaced;
        std::lock_guard lock(m_table->mutex);
        token = m_table->next_token++;
        auto it = m_table->entries.find(prompt.id);
        if (it != m_table->entries.end()) {
            replaced.emplace(std::move(it->second.sender));
            it->second = Pending{prompt.gateway, token, std::move(sender)};
        } else {
            m_table->entries.emplace(prompt.id, Pending{prompt.gateway, token, std::move(sender)});
        }
        // `replaced` goes as the lock is released, ending the earlier ask without answer.
    }
    // Emitted after the entry is in the table, so even an immediate answer finds it, and outside
    // the lock, so a handler may call back into the prompter.
    bool emitted = m_events && m_events->emit_to(prompts::WINDOW, prompts::PROMPT_EVENT, prompt_json(prompt)).has_value();
    Ticket ticket(m_table, m_events, prompt.id, token);
    return wait_for(std::move(receiver), std::move(ticket), emitted, m_timing.prompt_deadline);
}

// The first answer takes the entry out, so a second one, or one that comes after the deadline or a
// withdrawal, finds nothing and is ignored.
void WebviewPrompter::answer(std::string_view id, Answer answer) {
    std::lock_guard lock(m_table->mutex);
    auto it = m_table->entries.find(id);
    if (it == m_table->entries.end()) return;
    auto sender = std::move(it->second.sender);
    m_table->entries.erase(it);
    (void)std::move(sender).send(answer);
}

// Ends the open prompts of one gateway; those without a gateway stay.
void WebviewPrompter::withdraw_gateway(std::string_view gateway) {
    std::vector<std::string> ids;
    {
        // Like the ids, collected under the lock but acted on after it: the senders are destroyed
        // once the mutex is free.
        std::vector<core::OneshotSender<Answer>> dropped;
        std::lock_guard lock(m_table->mutex);
        for (auto it = m_table->entries.begin(); it != m_table->entries.end();) {
            if (it->second.gateway && *it->second.gateway == gateway) {
                ids.push_back(it->first);
                dropped.push_back(std::move(it->second.sender));
                it = m_table->entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The waiting ask announces its empty end as well, so the page can get this event twice for
    // one id.
    for (const auto& id : ids) emit_closed(m_events.get(), id);
}

std::vector<std::string> WebviewPrompter::open_ids() const {
    std::lock_guard lock(m_table->mutex);
    std::vector<std::string> ids;
    for (const auto& [id, _] : m_table->entries) ids.push_back(id);
    return ids;
}

} // namespace device
