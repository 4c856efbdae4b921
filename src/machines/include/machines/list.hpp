// The account machine list as the page sees it (`AccountMachines`), built from a list,
// its fetch time and error together with what only this computer knows; the conversion
// of the site's records; and the short code a machine's `gw login` prints, as the site
// expects it.
#pragma once

#include "machines/records.hpp"

#include <core/json_write.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace machines {

inline constexpr std::string_view changed_event = "account-machines-changed";

struct AccountMachines {
    std::vector<AccountMachine> machines;
    std::optional<std::int64_t> fetched_at_ms;
    std::optional<std::string> error;
    std::optional<std::string> local_endpoint_id;
    std::optional<std::string> link_error;
    bool operator==(const AccountMachines&) const = default;

    // {"machines", "fetched_at_ms", "error", "local_endpoint_id", "link_error"}, all
    // present, in this order.
    [[nodiscard]] core::json::OrderedValue serialize() const;
};

void write_json(core::json::Writer& writer, const AccountMachines& list);

// `machines::view`: the list with the session's local endpoint id and link error.
AccountMachines view(std::vector<AccountMachine> machines, std::optional<std::int64_t> fetched_at_ms,
                     std::optional<std::string> error);

// `machines::from_wire`: the site's machines as this program keeps them, in order. The id
// is trimmed and lower-cased (kept in that form, not re-encoded); one that is not an
// endpoint key is left out with the warning "account machines: the site listed a machine
// with a bad id; skipping it". The label is the site's, trimmed, or the first 8
// characters of the id when it has none or only blanks.
std::vector<AccountMachine> from_wire(const std::vector<WireMachine>& machines);

// `machines::normalize_code`: the ASCII letters and digits of the code, in capitals, with
// "-" after the fourth when exactly eight remain.
std::string normalize_code(std::string_view code);

} // namespace machines
