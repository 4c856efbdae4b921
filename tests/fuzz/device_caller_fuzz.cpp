// Device caller classification: any JSON identity is classified without failing; the local
// kinds need their origin, another caller always has a label, and this computer's own hop
// never changes how an identity is classified; over a machine connection every identity is a
// caller from elsewhere. Argument summaries keep within their cut.
#include "fuzz.hpp"

#include "core/json_write.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "device/policy.hpp"

namespace policy = device::policy;

namespace {

std::size_t scalars(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) i += core::unicode::scalar_at(text.substr(i)).width;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto identity = core::json::parse(kf_fuzz::text_of(data, size));
    if (!identity) return 0;
    const std::string plugin = "acme.tools";
    device::Caller caller = policy::classify(*identity, plugin);
    const auto* root = identity->is_object() && identity->contains("root") ? &identity->at("root") : nullptr;
    auto origin = [&]() -> std::string {
        if (!root || !root->is_object() || !root->contains("origin") || !root->at("origin").is_string()) return "";
        return root->at("origin").get<std::string>();
    }();
    if (std::holds_alternative<device::UserCaller>(caller)) FUZZ_CHECK(origin == "user_admin");
    if (std::holds_alternative<device::SamePluginCaller>(caller)) {
        FUZZ_CHECK(origin == "plugin");
        FUZZ_CHECK(root->at("plugin") == plugin);
    }
    if (const auto* other = std::get_if<device::OtherCaller>(&caller)) {
        FUZZ_CHECK(!other->label.empty());
        FUZZ_CHECK(other->origin == origin);
    }

    // Over a machine the caller is always one from elsewhere, labelled as classify would
    // label an identity of that origin that reaches no local kind.
    device::Caller over_machine = policy::machine_caller(*identity);
    const auto* remote = std::get_if<device::OtherCaller>(&over_machine);
    FUZZ_CHECK(remote && !remote->label.empty() && remote->origin == origin);
    if (const auto* other = std::get_if<device::OtherCaller>(&caller)) FUZZ_CHECK(*remote == *other);

    core::json::Value hopped = policy::with_device_hop(*identity, plugin, "digest", 3, "dev-1");
    if (identity->is_object()) FUZZ_CHECK(policy::classify(hopped, plugin) == caller);
    FUZZ_CHECK(hopped["target"] == core::json::Value({{"device", "dev-1"}}));
    FUZZ_CHECK(hopped["delegation"].is_array() && hopped["delegation"].back()["realm"] == "device");

    std::string summary = policy::summarize_args(*identity);
    FUZZ_CHECK(scalars(summary) <= policy::SUMMARY_MAX_SCALARS + 1);
    FUZZ_CHECK(core::utf8::is_valid(summary));
    if (summary.ends_with("\u2026") && scalars(summary) == policy::SUMMARY_MAX_SCALARS + 1) {
        core::json::Writer w;
        w.value(*identity);
        auto whole = std::move(w).finish();
        FUZZ_CHECK(whole && whole->starts_with(summary.substr(0, summary.size() - 3)));
    }
    return 0;
}
