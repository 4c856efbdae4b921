// The nine cloud operations behind the IPC commands (catalog, list, checkout,
// fulfillment, create, rename, action, remove, operation), each one account check and at
// most one request, and the routines they share: the create body and the id check.
#pragma once

#include "cloud_machines/error.hpp"
#include "cloud_machines/records.hpp"
#include "cloud_machines/request.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace cloud_machines {

// Most machines asked for on one page of the list; a larger "limit" is sent as this.
inline constexpr std::uint32_t page_limit_max = 100;

// The body of a create and of a checkout: "idempotency_key", then "label" when the label
// is not blank after trimming white space, then "sku_id".
nlohmann::ordered_json create_body(std::string_view sku_id, std::string_view idempotency_key,
                                   const std::optional<std::string>& label);

// Whether an id may go into a path: 1 to 128 bytes of ASCII letters, digits and "-";
// else "Invalid cloud resource".
[[nodiscard]] std::expected<void, CloudMachineError> check_resource_id(std::string_view id);

// "/api/cloud/machines", with "?cursor=…&limit=…" for the parts given (the limit at most
// 100, the cursor form-urlencoded, an empty cursor still sent).
std::string list_path(const std::optional<std::string>& cursor, std::optional<std::uint32_t> limit);

asio::awaitable<std::expected<CloudCatalog, CloudMachineError>> cloud_catalog(App app, std::string site_origin,
                                                                              std::string account_id);

asio::awaitable<std::expected<CloudMachines, CloudMachineError>> cloud_machines(App app, std::string site_origin,
                                                                                std::string account_id,
                                                                                std::optional<std::string> cursor,
                                                                                std::optional<std::uint32_t> limit);

asio::awaitable<std::expected<CloudCheckout, CloudMachineError>> cloud_checkout(App app, std::string site_origin,
                                                                                std::string account_id,
                                                                                std::string sku_id,
                                                                                std::string idempotency_key,
                                                                                std::optional<std::string> label);

asio::awaitable<std::expected<CloudFulfillmentResult, CloudMachineError>> cloud_fulfillment(App app,
                                                                                            std::string site_origin,
                                                                                            std::string account_id,
                                                                                            std::string id);

asio::awaitable<std::expected<CloudMutation, CloudMachineError>> cloud_machine_create(App app, std::string site_origin,
                                                                                      std::string account_id,
                                                                                      std::string sku_id,
                                                                                      std::string idempotency_key,
                                                                                      std::optional<std::string> label);

asio::awaitable<std::expected<CloudRenamed, CloudMachineError>> cloud_machine_rename(App app, std::string site_origin,
                                                                                     std::string account_id,
                                                                                     std::string id, std::string label,
                                                                                     std::int64_t expected_version);

asio::awaitable<std::expected<CloudMutation, CloudMachineError>> cloud_machine_action(App app, std::string site_origin,
                                                                                      std::string account_id,
                                                                                      std::string id, CloudAction action,
                                                                                      std::string idempotency_key,
                                                                                      std::int64_t expected_version);

asio::awaitable<std::expected<CloudOperationResult, CloudMachineError>> cloud_machine_remove(App app,
                                                                                             std::string site_origin,
                                                                                             std::string account_id,
                                                                                             std::string id,
                                                                                             bool cancel_seat);

asio::awaitable<std::expected<CloudOperationResult, CloudMachineError>> cloud_operation(App app,
                                                                                        std::string site_origin,
                                                                                        std::string account_id,
                                                                                        std::string id);

} // namespace cloud_machines
