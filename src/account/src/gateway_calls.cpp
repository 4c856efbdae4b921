// The gateway link's side of the account.
#include "gateway_calls.hpp"

namespace account::detail {

asio::awaitable<std::optional<nlohmann::json>> local_system_status(App) { co_return std::nullopt; }

asio::awaitable<void> redial_p2p(App) { co_return; }

} // namespace account::detail
