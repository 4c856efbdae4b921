// Builds the auth request value; it writes nothing itself.
#include "gw_net/upgrade.hpp"

#include <string>

namespace gw_net::upgrade {

nlohmann::json auth_request(std::uint64_t id, std::optional<std::string_view> token) {
    nlohmann::json params = nlohmann::json::object();
    if (token) {
        params["token"] = std::string(*token);
    } else {
        params["account"] = true;
    }
    nlohmann::json request = nlohmann::json::object();
    request["id"] = id;
    request["method"] = "auth";
    request["params"] = std::move(params);
    return request;
}

} // namespace gw_net::upgrade
