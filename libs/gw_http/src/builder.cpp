// `gw_http::builder`: builders that trust only the roots compiled into the program.
#include "gw_http/builder.hpp"

#include "builtin_roots.hpp"
#include "settings.hpp"

namespace gw_http {

namespace builder_roots {
const std::vector<std::string>& ROOTS() {
    // The initialiser runs once, even when several threads make the first call together; later
    // calls return the same vector.
    static const std::vector<std::string> roots = [] {
        std::vector<std::string> out;
        for (const auto& entry : detail::builtin_root_table()) {
            out.emplace_back(reinterpret_cast<const char*>(entry.der), entry.size);
        }
        return out;
    }();
    return roots;
}
} // namespace builder_roots

ClientBuilder builder() {
    detail::global_init();
    ClientBuilder b;
    // The 2 is the minor version, so TLS 1.2 is the lowest accepted. Trust switches to builtin
    // here; without that, the roots added below would not be used.
    b.min_tls_version(2).builtin_roots_only();
    for (const auto& der : builder_roots::ROOTS()) b.add_root_der(der);
    return b;
}

namespace testing {
ClientBuilder builder_with_test_roots(std::span<const std::string> extra_der_roots) {
    ClientBuilder b = builder();
    for (const auto& der : extra_der_roots) b.add_root_der(der);
    return b;
}
} // namespace testing

} // namespace gw_http
