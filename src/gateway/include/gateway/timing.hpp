// Every fixed time limit of the gateway link, in one place so that tests can shorten
// them. The defaults are the link's real values.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace gateway {

struct Timing {
    using ms = std::chrono::milliseconds;

    // Requests: the base budget, the cap of a request's own "wait_ms", the activity
    // window that stretches a deadline while a line is arriving, and the hard limit.
    ms request_base{8'000};
    ms long_poll_cap{25'000};
    ms activity_window{3'000};
    ms request_hard_limit{300'000};

    // Connection set-up: the answer to "auth" with a pairing token and in the account
    // form, and to "hello".
    ms auth_token{5'000};
    ms auth_account{12'000};
    ms hello{5'000};

    // Redial back-off: the first wait, its cap, and the wait after a refusal.
    ms backoff_initial{500};
    ms backoff_max{30'000};
    ms backoff_refused{30'000};
    // How long a connection must have served before its loss starts the back-off again
    // from the first wait. A daemon that ends every link soon after the handshake (a line
    // over the limit replayed on every re-attach, say) is then redialled at the cap's
    // pace instead of twice a second. As long as the cap: a link that dies the same way
    // each time is never redialled more often than once per cap.
    ms backoff_reset_after{30'000};

    // Page cancellations that came before their request are forgotten this old.
    ms early_cancel_ttl{60'000};

    // A live connection: the health tick, and how long a ping may go unanswered while
    // nothing is read before the link counts as dead.
    ms health_interval{3'000};
    ms health_timeout{3'000};

    // Dialling: the SSH probe, and opening a stream on a shared peer-to-peer connection.
    ms ssh_probe{4'000};
    ms shared_stream_open{2'000};

    // Dropping the manager: how long it waits for its aborted actors to end.
    ms actor_end_wait{10'000};
};

// A limit as a count of milliseconds for texts and wire fields; a negative one counts as 0.
inline std::uint64_t count_ms(std::chrono::milliseconds d) {
    return static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(d.count(), 0));
}

} // namespace gateway
