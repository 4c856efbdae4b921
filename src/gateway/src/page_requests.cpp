// The page-question table, its ids and the browser instance id.
#include "gateway/page_requests.hpp"

#include "core/select.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <array>
#include <random>

namespace gateway {
namespace {

// A clock set before 1970 gives a negative count; it is clamped to 0 so the cast cannot turn it
// into a huge number.
std::uint64_t nanos_since_epoch() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Scrambles 64 bits with wrapping unsigned arithmetic. Each step can be undone (the multipliers
// are odd), so two different inputs never give the same result. The first addition matters for 0,
// which the shifts and products alone would leave at 0.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

} // namespace

// Returns 32 lowercase hex digits made from 16 random bytes, or from the time when OpenSSL has no
// random bytes to give.
std::string page_request_id() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The time as an unsigned 128-bit little-endian number.
        bytes.fill(0);
        std::uint64_t ns = nanos_since_epoch();
        // Byte i takes bits 8i to 8i+7, so a time of 0x0102 gives an id starting "0201". The upper
        // eight bytes stay zero.
        for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(ns >> (8 * i));
    }
    std::string out;
    out.reserve(32);
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

PageRequests& PageRequests::global() {
    static PageRequests table;
    return table;
}

// Registers the sender before emitting, so an answer that arrives while emit is still running
// finds its entry. The mutex is released by then, so emit may call answer itself without a
// deadlock.
PendingOutcome PageRequests::start(const std::string& host_id, const std::string& method, nlohmann::json params,
                                   const std::function<void(GwEventPayload)>& emit) {
    std::string id = page_request_id();
    auto [tx, rx] = core::oneshot<QuestionOutcome>();
    {
        // Declared ahead of the lock so that it is destroyed after the mutex is released; whatever
        // dropping a sender sets off runs outside the lock.
        std::optional<core::OneshotSender<QuestionOutcome>> replaced;
        std::lock_guard lock(m_shared->mutex);
        // emplace leaves an existing key alone, so an entry under the same id has to be taken out
        // first or the new sender would not be stored.
        auto it = m_shared->waiting.find(id);
        if (it != m_shared->waiting.end()) {
            replaced.emplace(std::move(it->second));
            m_shared->waiting.erase(it);
        }
        m_shared->waiting.emplace(id, std::move(tx));
    }
    nlohmann::json event = {{"method", method}, {"params", std::move(params)}, {"request_id", id}};
    emit(GwEventPayload::make(host_id, "gateway.request", event));
    return wait(m_shared, m_clock, m_limit, std::move(id), std::move(rx));
}

// Races the answer against the deadline. It works on its own shares of the table and the clock and
// reads no member of the object.
PendingOutcome PageRequests::wait(std::shared_ptr<Shared> shared, std::shared_ptr<Clock> clock, Clock::duration limit,
                                  std::string id, core::OneshotReceiver<QuestionOutcome> slot) {
    const auto deadline = clock->now() + limit;
    // The outer optional is empty when the branch was cancelled and has nothing to report. A
    // filled outer one with an empty inner one means the branch ended without an answer.
    auto answered = [&]() -> asio::awaitable<std::optional<std::optional<QuestionOutcome>>> {
        auto got = co_await slot.receive();
        if (got) co_return std::optional<QuestionOutcome>(std::move(*got));
        if (got.error() == core::WaitError::cancelled) co_return std::nullopt;
        co_return std::optional<QuestionOutcome>();  // closed without an answer
    };
    auto expired = [&]() -> asio::awaitable<std::optional<std::optional<QuestionOutcome>>> {
        if (auto elapsed = co_await clock->sleep_until(deadline); !elapsed) co_return std::nullopt;
        co_return std::optional<QuestionOutcome>();
    };
    std::vector<asio::awaitable<std::optional<std::optional<QuestionOutcome>>>> branches;
    branches.push_back(answered());
    branches.push_back(expired());
    auto done = co_await core::select(std::move(branches));
    {
        // After an answer the entry is already gone. After a timeout or a cancellation it is
        // removed here, so a late answer finds nothing and returns false.
        std::optional<core::OneshotSender<QuestionOutcome>> gone;
        std::lock_guard lock(shared->mutex);
        auto it = shared->waiting.find(id);
        if (it != shared->waiting.end()) {
            gone.emplace(std::move(it->second));
            shared->waiting.erase(it);
        }
    }
    // An expired timer carries no value and is passed over, so an answer that finishes together
    // with the timer still wins.
    for (auto& d : done) {
        if (d.value) co_return std::move(*d.value);
    }
    co_return std::unexpected(RpcFailure{k_no_answer_code, std::string(k_no_answer_text), nullptr});
}

// Takes the sender out under the lock, so a second answer to the same id returns false, and sends
// after unlocking. True means that the send succeeded.
bool PageRequests::answer(const std::string& request_id, QuestionOutcome outcome) {
    std::optional<core::OneshotSender<QuestionOutcome>> slot;
    {
        std::lock_guard lock(m_shared->mutex);
        auto it = m_shared->waiting.find(request_id);
        if (it == m_shared->waiting.end()) return false;
        slot.emplace(std::move(it->second));
        m_shared->waiting.erase(it);
    }
    return std::move(*slot).send(std::move(outcome)).has_value();
}

std::size_t PageRequests::size() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->waiting.size();
}

// An error wins over a result given with it; with neither, the outcome is a successful JSON null.
QuestionOutcome page_answer_outcome(std::optional<nlohmann::json> result, std::optional<PageAnswerError> error) {
    if (!error) return result ? std::move(*result) : nlohmann::json(nullptr);
    return std::unexpected(RpcFailure{error->code.value_or(k_no_answer_code), std::move(error->message), nullptr});
}

namespace app_instance {
const std::string& instance() {
    static const std::string id = [] {
        std::random_device rd;
        // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. The
        // two draws fill the upper and lower halves.
        const std::uint64_t key = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        // std::random_device may be deterministic on some platforms, so the time and the process
        // id are mixed in as well.
        std::uint64_t h = mix(key ^ nanos_since_epoch());
        h = mix(h ^ static_cast<std::uint64_t>(::getpid()));
        return fmt::format("app-{:016x}", h);
    }();
    return id;
}
} // namespace app_instance

} // namespace gateway
