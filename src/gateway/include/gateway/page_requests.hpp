// Questions from daemons to the page: PageRequests keeps each question waiting for the
// page's answer (`gw_answer_request`) for at most 15 seconds; an unanswered one fails
// with -32000 "the app didn't answer". One process-wide table serves every machine.
// Also the id this client offers daemons when it serves their browser requests.
#pragma once

#include "gateway/clock.hpp"
#include "gateway/event_sink.hpp"

#include "core/oneshot.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace gateway {

inline constexpr std::chrono::milliseconds k_page_answer_limit{15'000};
inline constexpr std::int64_t k_no_answer_code = -32000;
inline constexpr std::string_view k_no_answer_text = "the app didn't answer";

// 32 lowercase hexadecimal digits of 16 random bytes (of the time in nanoseconds since
// the Unix epoch when the random source fails).
[[nodiscard]] std::string page_request_id();

class PageRequests {
public:
    explicit PageRequests(std::shared_ptr<Clock> clock = steady_clock(), Clock::duration limit = k_page_answer_limit)
        : m_clock(std::move(clock)), m_limit(limit) {}

    // The process-wide table.
    static PageRequests& global();

    // Registers a question under a fresh id, emits "gateway.request" {"method", "params",
    // "request_id"} for the machine through `emit`, and returns the outcome to wait for:
    // the page's answer, or -32000 "the app didn't answer" once the limit passed from the
    // start of the wait (or when the question was replaced). The id leaves the table
    // however the wait ends.
    PendingOutcome start(const std::string& host_id, const std::string& method, nlohmann::json params,
                         const std::function<void(GwEventPayload)>& emit);

    // Hands the page's answer to its question; true when a question still waiting took it.
    bool answer(const std::string& request_id, QuestionOutcome outcome);

    std::size_t size() const;

private:
    struct Shared {
        mutable std::mutex mutex;
        std::map<std::string, core::OneshotSender<QuestionOutcome>> waiting;
    };
    static PendingOutcome wait(std::shared_ptr<Shared> shared, std::shared_ptr<Clock> clock, Clock::duration limit,
                               std::string id, core::OneshotReceiver<QuestionOutcome> slot);

    std::shared_ptr<Clock> m_clock;
    Clock::duration m_limit;
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

// The page's answer as `gw_answer_request` takes it: the result (null when absent), or,
// with an error, its code (-32000 when absent) and message.
struct PageAnswerError {
    std::optional<std::int64_t> code;
    std::string message;
};
[[nodiscard]] QuestionOutcome page_answer_outcome(std::optional<nlohmann::json> result,
                                                  std::optional<PageAnswerError> error);

namespace app_instance {
// "app-" and 16 lowercase hexadecimal digits, made once per process.
[[nodiscard]] const std::string& instance();
} // namespace app_instance

} // namespace gateway
