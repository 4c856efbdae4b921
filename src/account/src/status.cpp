// The JSON forms of the account status and of the user record.
#include "account/state.hpp"

#include <core/json_write.hpp>

namespace account {

namespace {

// Turns the account status and the user record into ordered JSON, and the status further into
// compact text. account_status_body calls to_json for the status, which takes the state word from
// state_name and nests the user object. Keys keep the order of the assignments, and tests compare
// the whole text, so moving a line changes the reply. An unset optional is written as null and its
// key stays.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace

nlohmann::ordered_json to_json(const AccountUser& user) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = user.id;
    out["name"] = user.name;
    out["email"] = user.email;
    out["email_verified"] = user.email_verified;
    out["image"] = optional_json(user.image);
    return out;
}

// Goes by the position of the alternative in AccountStatus, while to_json below picks the fields
// by type. Reordering the alternatives would pair one state's word with another state's fields.
std::string_view state_name(const AccountStatus& status) {
    switch (status.index()) {
    case 0: return "signed_out";
    case 1: return "signing_in";
    default: return "signed_in";
    }
}

nlohmann::ordered_json to_json(const AccountStatus& status) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["state"] = state_name(status);
    if (const auto* s = std::get_if<SignedOutStatus>(&status)) {
        out["reason"] = optional_json(s->reason);
    } else if (const auto* s = std::get_if<SigningInStatus>(&status)) {
        out["user_code"] = s->user_code;
        out["verification_url"] = s->verification_url;
        out["expires_at_ms"] = s->expires_at_ms;
    } else if (const auto* s = std::get_if<SignedInStatus>(&status)) {
        out["user"] = to_json(s->user);
        out["site_origin"] = s->site_origin;
        out["checked_at_ms"] = optional_json(s->checked_at_ms);
        out["last_error"] = optional_json(s->last_error);
    }
    return out;
}

std::string account_status_body(const AccountStatus& status) {
    core::json::Writer w(core::json::Layout::compact);
    w.value(to_json(status));
    auto text = std::move(w).finish();
    // Every text of the status is valid UTF-8: it comes from the strict reader or from
    // this program.
    return text ? std::move(*text) : std::string("null");
}

} // namespace account
