#pragma once
// What every group of the fake site's routes answers with.
#include "fake_site/fake_site.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace fake_site {

inline fake_http::Response json_reply(const nlohmann::json& value, int status = 200) {
    return fake_http::Response::json(value.dump(), status);
}

// The request target without its query.
inline std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

} // namespace fake_site
