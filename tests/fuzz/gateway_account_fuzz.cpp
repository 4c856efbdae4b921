// A daemon's "account.status" and "account.link_start" answers: what reads is written
// again as its object form and reads to the same record; a linked record is linked to each
// of its users and to no id outside them; a text the reader takes is a JSON document.
#include "fuzz.hpp"

#include "core/json_read.hpp"
#include "machines/link.hpp"

#include <algorithm>

namespace {

nlohmann::json object_of(const machines::GatewayAccount& account) {
    nlohmann::json out = {{"linked", account.linked}, {"users", nlohmann::json::array()}};
    for (const auto& user : account.users) out["users"].push_back({{"id", user.id}});
    if (account.site_origin) out["site_origin"] = *account.site_origin;
    if (account.pending) out["pending"] = *account.pending;
    if (account.last_error) out["last_error"] = *account.last_error;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);

    auto account = machines::parse_gateway_account(text);
    if (account) {
        FUZZ_CHECK(core::json::parse(text).has_value());
        FUZZ_CHECK(!account->pending || !account->pending->is_null());
        auto again = machines::parse_gateway_account(object_of(*account).dump());
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == *account);
        for (const auto& user : account->users) FUZZ_CHECK(account->linked_to(user.id) == account->linked);
        const std::string stranger = "not-a-user-" + std::to_string(account->users.size());
        bool listed = std::ranges::any_of(account->users, [&](const auto& u) { return u.id == stranger; });
        FUZZ_CHECK(account->linked_to(stranger) == (account->linked && listed));
    } else {
        FUZZ_CHECK(!account.error().text().empty());
    }

    auto started = machines::parse_link_started(text);
    if (started) {
        FUZZ_CHECK(core::json::parse(text).has_value());
        auto again = machines::parse_link_started(nlohmann::json{{"user_code", started->user_code}}.dump());
        FUZZ_CHECK(again.has_value() && *again == *started);
    } else {
        FUZZ_CHECK(!started.error().text().empty());
    }
    return 0;
}
