// The state of one live connection to a daemon: its line reader over the stamped read
// half, its writer, and what the handshake learnt. Owned by one connection attempt on
// the actor's task; never shared.
#pragma once

#include "gateway/activity.hpp"
#include "gateway/wire.hpp"

#include "gw_protocol/bounded_lines.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace gateway {

struct Conn {
    using Lines = gw_protocol::BoundedLines<ActivityReader>;

    Conn(ActivityReader reader, gw_net::BoxedWriter write)
        : lines(std::move(reader), k_read_buffer_bytes, k_max_line_bytes), writer(std::move(write)) {}

    Lines lines;
    gw_net::BoxedWriter writer;
    nlohmann::json hello;  // the hello answer's result
    bool blocked = false;  // held back by version skew
};

// Whether the calling coroutine has been asked to stop.
[[nodiscard]] asio::awaitable<bool> was_cancelled();

} // namespace gateway
