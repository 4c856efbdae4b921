// The fake web server's reply of an HTML page that the preview must not cache.
#pragma once

#include "fake_http/fake_http.hpp"

#include <string>
#include <utility>

namespace preview_e2e {

inline fake_http::Response html(std::string body) {
    fake_http::Response r;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
    r.body = std::move(body);
    return r;
}

} // namespace preview_e2e
