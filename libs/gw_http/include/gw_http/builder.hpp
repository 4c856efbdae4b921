// HTTP client builders whose TLS trust is fixed by the program itself: every HTTPS server
// must chain to one of the public roots compiled into the program, whatever the
// operating system's trust store holds, so a client behaves the same on every system.
#pragma once

#include "gw_http/client.hpp"

#include <span>
#include <string>
#include <vector>

namespace gw_http {

// A fresh builder trusting exactly the built-in roots. Callers build a client once and
// keep it: each call copies every root into the builder.
[[nodiscard]] ClientBuilder builder();

namespace builder_roots {
// The built-in roots as DER, in table order; built once, never changed.
const std::vector<std::string>& ROOTS();
} // namespace builder_roots

namespace testing {
// As `builder`, with further roots trusted beside the built-in ones. For tests only.
[[nodiscard]] ClientBuilder builder_with_test_roots(std::span<const std::string> extra_der_roots);
} // namespace testing

} // namespace gw_http
