// The records of the cloud API: the catalog, machines, operations, fulfillments and the
// reply records that carry them, with their strict readers (unknown keys skipped, a key
// given twice, a missing required key, null where a value is required, a wrong type or
// an enumeration text outside its list fail the whole reply) and their writers for the
// page (compact, every key in the record's order, null for an absent optional value).
#pragma once

#include <core/json_read.hpp>
#include <core/json_write.hpp>
#include <replies/command_result_body.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloud_machines {

namespace json = core::json;

// ----- enumerations: stored as values, travel as their texts -----

enum class CloudImage : std::uint8_t { macos };
enum class CloudRefusal : std::uint8_t { plan, quota, no_capacity, disabled };
enum class CloudMachineState : std::uint8_t {
    pending,
    provisioning,
    ready,
    stopping,
    stopped,
    starting,
    restarting,
    unavailable,
    suspended,
    failed,
    deleting,
    deleted,
};
enum class CloudOperationState : std::uint8_t { queued, running, succeeded, failed };
enum class CloudFulfillmentState : std::uint8_t { reserved, checkout, paid, fulfilled, compensating, compensated, expired };
enum class CloudAction : std::uint8_t { start, stop, restart, retry };

std::string_view text_of(CloudImage v);
std::string_view text_of(CloudRefusal v);
std::string_view text_of(CloudMachineState v);
std::string_view text_of(CloudOperationState v);
std::string_view text_of(CloudFulfillmentState v);
std::string_view text_of(CloudAction v);

// ----- the catalog -----

struct CloudSku {
    std::string id;
    std::string name;
    CloudImage image = CloudImage::macos;
    std::int64_t cpus = 0;
    std::int64_t memory_gb = 0;
    std::int64_t disk_gb = 0;
    std::string region;
    bool operator==(const CloudSku&) const = default;
};

struct CloudPrice {
    std::int64_t amount = 0;
    std::string currency;
    std::string interval;
    bool operator==(const CloudPrice&) const = default;
};

struct CloudTerms {
    std::string os_version;
    std::string allocation;
    std::string backup;
    std::string retention;
    std::string support;
    bool operator==(const CloudTerms&) const = default;
};

struct CloudCatalog {
    std::int64_t protocol_version = 0;
    CloudSku sku;
    bool can_create = false;
    bool can_checkout = false;
    std::optional<CloudRefusal> refusal;
    std::int64_t limit = 0;
    std::int64_t used = 0;
    std::optional<CloudPrice> price;
    CloudTerms terms;
    bool operator==(const CloudCatalog&) const = default;
};

// ----- machines, operations, fulfillments -----

struct CloudMachine {
    std::string id;
    std::string label;
    CloudImage image = CloudImage::macos;
    CloudMachineState state = CloudMachineState::pending;
    std::optional<std::string> error;
    std::optional<std::string> endpoint_id;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;
    std::int64_t version = 0;
    std::int64_t generation = 0;
    std::optional<std::string> phase;
    std::vector<CloudAction> allowed_actions;
    std::optional<std::string> operation_id;
    std::string sku_id;
    std::string region;
    std::optional<std::int64_t> last_backup_at_ms;
    std::optional<std::int64_t> retention_expired_at_ms;
    bool operator==(const CloudMachine&) const = default;
};

struct CloudOperation {
    std::string id;
    std::string machine_id;
    std::string kind;
    CloudOperationState state = CloudOperationState::queued;
    std::int64_t generation = 0;
    std::optional<std::string> error;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;
    bool operator==(const CloudOperation&) const = default;
};

struct CloudFulfillment {
    std::string id;
    CloudFulfillmentState state = CloudFulfillmentState::reserved;
    std::optional<std::string> machine_id;
    std::optional<std::string> operation_id;
    std::optional<std::string> error;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;
    bool operator==(const CloudFulfillment&) const = default;
};

// ----- reply records -----

struct CloudMutation {
    CloudMachine machine;
    CloudOperation operation;
    bool operator==(const CloudMutation&) const = default;
};

struct CloudRenamed {
    CloudMachine machine;
    bool operator==(const CloudRenamed&) const = default;
};

struct CloudOperationResult {
    CloudOperation operation;
    bool operator==(const CloudOperationResult&) const = default;
};

struct CloudFulfillmentResult {
    CloudFulfillment fulfillment;
    bool operator==(const CloudFulfillmentResult&) const = default;
};

struct CloudCheckout {
    std::string url;
    std::string fulfillment_id;
    bool operator==(const CloudCheckout&) const = default;
};

// One page of the account's machines.
struct CloudMachines {
    std::int64_t protocol_version = 0;
    std::vector<CloudMachine> machines;
    std::vector<CloudImage> images;
    CloudCatalog catalog;
    std::optional<std::string> next_cursor;
    bool operator==(const CloudMachines&) const = default;
};

// ----- readers (core::json::read<T> finds them) -----

json::Result<CloudImage> read_json(const json::Value& value, json::Tag<CloudImage>);
json::Result<CloudRefusal> read_json(const json::Value& value, json::Tag<CloudRefusal>);
json::Result<CloudMachineState> read_json(const json::Value& value, json::Tag<CloudMachineState>);
json::Result<CloudOperationState> read_json(const json::Value& value, json::Tag<CloudOperationState>);
json::Result<CloudFulfillmentState> read_json(const json::Value& value, json::Tag<CloudFulfillmentState>);
json::Result<CloudAction> read_json(const json::Value& value, json::Tag<CloudAction>);
json::Result<CloudSku> read_json(const json::Value& value, json::Tag<CloudSku>);
json::Result<CloudPrice> read_json(const json::Value& value, json::Tag<CloudPrice>);
json::Result<CloudTerms> read_json(const json::Value& value, json::Tag<CloudTerms>);
json::Result<CloudCatalog> read_json(const json::Value& value, json::Tag<CloudCatalog>);
json::Result<CloudMachine> read_json(const json::Value& value, json::Tag<CloudMachine>);
json::Result<CloudOperation> read_json(const json::Value& value, json::Tag<CloudOperation>);
json::Result<CloudFulfillment> read_json(const json::Value& value, json::Tag<CloudFulfillment>);
json::Result<CloudMutation> read_json(const json::Value& value, json::Tag<CloudMutation>);
json::Result<CloudRenamed> read_json(const json::Value& value, json::Tag<CloudRenamed>);
json::Result<CloudOperationResult> read_json(const json::Value& value, json::Tag<CloudOperationResult>);
json::Result<CloudFulfillmentResult> read_json(const json::Value& value, json::Tag<CloudFulfillmentResult>);
json::Result<CloudCheckout> read_json(const json::Value& value, json::Tag<CloudCheckout>);
json::Result<CloudMachines> read_json(const json::Value& value, json::Tag<CloudMachines>);

json::Result<CloudCatalog> read_catalog(const json::Value& value);

// A reply body read as T: one JSON value (a key given twice anywhere fails), only
// whitespace around it. Fails with the reader's text.
template <class T>
[[nodiscard]] json::Result<T> parse_reply(std::string_view body) {
    auto value = json::parse(body, {.duplicate_keys = json::DuplicateKeys::refuse});
    if (!value) return std::unexpected(std::move(value).error());
    return json::read<T>(*value);
}

// ----- writers for the page -----

void write_json(json::Writer& w, CloudImage v);
void write_json(json::Writer& w, CloudRefusal v);
void write_json(json::Writer& w, CloudMachineState v);
void write_json(json::Writer& w, CloudOperationState v);
void write_json(json::Writer& w, CloudFulfillmentState v);
void write_json(json::Writer& w, CloudAction v);
void write_json(json::Writer& w, const CloudSku& v);
void write_json(json::Writer& w, const CloudPrice& v);
void write_json(json::Writer& w, const CloudTerms& v);
void write_json(json::Writer& w, const CloudCatalog& v);
void write_json(json::Writer& w, const CloudMachine& v);
void write_json(json::Writer& w, const CloudOperation& v);
void write_json(json::Writer& w, const CloudFulfillment& v);
void write_json(json::Writer& w, const CloudMutation& v);
void write_json(json::Writer& w, const CloudRenamed& v);
void write_json(json::Writer& w, const CloudOperationResult& v);
void write_json(json::Writer& w, const CloudFulfillmentResult& v);
void write_json(json::Writer& w, const CloudCheckout& v);
void write_json(json::Writer& w, const CloudMachines& v);

// Appends the catalog's object.
void write_catalog(json::Writer& w, const CloudCatalog& catalog);
// Appends the machine's object.
void write_machine(const CloudMachine& machine, json::Writer& w);
// Appends the member "operation" with the operation's object to the object being written.
void write_operation_field(json::Writer& w, const CloudOperation& operation);

// The replies of create and action ({"machine", "operation"}) and of removal and
// operation polling ({"operation"}). Fail only with the writer's message for a text that
// is not UTF-8, which no read record holds.
[[nodiscard]] std::expected<kestrafin::ResultBody, std::string> cloud_machine_result_body(CloudMutation&& mutation);
[[nodiscard]] std::expected<kestrafin::ResultBody, std::string> cloud_operation_body(CloudOperationResult&& result);

} // namespace cloud_machines
