// Readers and writers of the cloud records on the core strict JSON reader and the
// streaming writer.
#include "cloud_machines/records.hpp"

#include <array>
#include <span>

namespace cloud_machines {
namespace {

// In this and the tables below, the position of a text is the numeric value of its enum constant.
// Readers cast the position to the enum and writers index with the enum, so a table and its enum
// must be changed together and in the same order.
constexpr std::array<std::string_view, 1> image_texts{"macos"};
constexpr std::array<std::string_view, 4> refusal_texts{"plan", "quota", "no_capacity", "disabled"};
// The positions run from 0 for "pending" through 2 for "ready" to 11 for "deleted". Inserting a
// text in the middle shifts the meaning of all that follow it.
constexpr std::array<std::string_view, 12> machine_state_texts{
    "pending", "provisioning", "ready",     "stopping", "stopped", "starting",
    "restarting", "unavailable", "suspended", "failed",   "deleting", "deleted",
};
// "failed" stands at 3 here but at 9 among the machine states, so a position is meaningful only
// with its own table.
constexpr std::array<std::string_view, 4> operation_state_texts{"queued", "running", "succeeded", "failed"};
constexpr std::array<std::string_view, 7> fulfillment_state_texts{
    "reserved", "checkout", "paid", "fulfilled", "compensating", "compensated", "expired",
};
// This table serves three uses: the action argument of the command, the body that
// cloud_machine_action sends and the records written back.
constexpr std::array<std::string_view, 4> action_texts{"start", "stop", "restart", "retry"};

template <class E, std::size_t N>
json::Result<E> read_enum_of(const json::Value& value, const std::array<std::string_view, N>& texts) {
    // Looks the text up in the table and gets its position; a value that cannot be matched comes
    // back as the reader's error and is passed on.
    auto index = json::read_enum(value, std::span<const std::string_view>(texts));
    if (!index) return std::unexpected(std::move(index).error());
    // The cast is not checked against the enum. It is right only because the position is below N
    // and the enum counts from 0 in the order of the table, so "stopped" gives 4 and with it the
    // fifth machine state.
    return static_cast<E>(*index);
}

template <class E, std::size_t N>
std::string_view text_in(E value, const std::array<std::string_view, N>& texts) {
    // The reverse of read_enum_of, with no bounds check: the value has to be one of the constants
    // that the table covers. The returned view points at a string literal and stays valid for the
    // whole run.
    return texts[static_cast<std::size_t>(value)];
}

// Reads a record whose keys are all given by `fields`, skipping keys it does not know.
json::Status record(const json::Value& value, std::string_view name, std::initializer_list<json::Field> fields) {
    // Ignoring unknown keys lets the server add fields to a reply without breaking the readers. It
    // is set once here, so the records below all follow the same rule.
    return json::read_record(value, name, fields, json::UnknownKeys::ignore);
}

} // namespace

// The overload is chosen by the enum type, which pairs each enum with its own table. A new enum
// needs a table, an overload here, a reader and a writer.
std::string_view text_of(CloudImage v) { return text_in(v, image_texts); }
std::string_view text_of(CloudRefusal v) { return text_in(v, refusal_texts); }
std::string_view text_of(CloudMachineState v) { return text_in(v, machine_state_texts); }
std::string_view text_of(CloudOperationState v) { return text_in(v, operation_state_texts); }
std::string_view text_of(CloudFulfillmentState v) { return text_in(v, fulfillment_state_texts); }
std::string_view text_of(CloudAction v) { return text_in(v, action_texts); }

// ----- readers -----

json::Result<CloudImage> read_json(const json::Value& value, json::Tag<CloudImage>) {
    // The unused Tag argument picks the overload, because C++ cannot choose a function by its
    // return type alone.
    return read_enum_of<CloudImage>(value, image_texts);
}
json::Result<CloudRefusal> read_json(const json::Value& value, json::Tag<CloudRefusal>) {
    // A refusal text outside the table is an error here, and a catalog that carries one is then
    // not read at all.
    return read_enum_of<CloudRefusal>(value, refusal_texts);
}
json::Result<CloudMachineState> read_json(const json::Value& value, json::Tag<CloudMachineState>) {
    // A state the table does not know is an error and is not mapped to "unavailable" or any other
    // fallback, so a new state on the server needs an entry here first.
    return read_enum_of<CloudMachineState>(value, machine_state_texts);
}
json::Result<CloudOperationState> read_json(const json::Value& value, json::Tag<CloudOperationState>) {
    return read_enum_of<CloudOperationState>(value, operation_state_texts);
}
json::Result<CloudFulfillmentState> read_json(const json::Value& value, json::Tag<CloudFulfillmentState>) {
    return read_enum_of<CloudFulfillmentState>(value, fulfillment_state_texts);
}
json::Result<CloudAction> read_json(const json::Value& value, json::Tag<CloudAction>) {
    // Also the reader behind the action argument of cloud_machine_action_command, so page and
    // server share one spelling.
    return read_enum_of<CloudAction>(value, action_texts);
}

// The pattern of the record readers: make an empty record, bind each key to one of its members,
// let record fill them, and return either the error or the record.
json::Result<CloudSku> read_json(const json::Value& value, json::Tag<CloudSku>) {
    CloudSku s;
    // The fields refer to the members of s, so s has to exist before the call and is filled in
    // place.
    auto read = record(value, "CloudSku",
                       {json::required("id", s.id), json::required("name", s.name), json::required("image", s.image),
                        json::required("cpus", s.cpus), json::required("memory_gb", s.memory_gb),
                        json::required("disk_gb", s.disk_gb), json::required("region", s.region)});
    // A failed read returns only the error; a partly filled s is discarded and never reaches a
    // caller.
    if (!read) return std::unexpected(std::move(read).error());
    return s;
}

json::Result<CloudPrice> read_json(const json::Value& value, json::Tag<CloudPrice>) {
    CloudPrice p;
    // All three keys are required, so a price is either complete or an error. A catalog without
    // any price is handled one level up, where the key is optional.
    auto read = record(value, "CloudPrice",
                       {json::required("amount", p.amount), json::required("currency", p.currency),
                        json::required("interval", p.interval)});
    if (!read) return std::unexpected(std::move(read).error());
    return p;
}

json::Result<CloudTerms> read_json(const json::Value& value, json::Tag<CloudTerms>) {
    CloudTerms t;
    // There is no optional key here, so terms that lack even one of the five are refused, and the
    // catalog around them with them.
    auto read = record(value, "CloudTerms",
                       {json::required("os_version", t.os_version), json::required("allocation", t.allocation),
                        json::required("backup", t.backup), json::required("retention", t.retention),
                        json::required("support", t.support)});
    if (!read) return std::unexpected(std::move(read).error());
    return t;
}

// Reads the record that also comes inside the machine list. Its sku, price and terms are records
// with readers of their own, so an error in any of them fails the whole catalog.
json::Result<CloudCatalog> read_json(const json::Value& value, json::Tag<CloudCatalog>) {
    CloudCatalog c;
    // Only refusal and price may be missing. can_create and can_checkout are both required and
    // separate, and no rule between them and refusal is checked here.
    auto read = record(value, "CloudCatalog",
                       {json::required("protocol_version", c.protocol_version), json::required("sku", c.sku),
                        json::required("can_create", c.can_create), json::required("can_checkout", c.can_checkout),
                        json::optional("refusal", c.refusal), json::required("limit", c.limit),
                        json::required("used", c.used), json::optional("price", c.price),
                        json::required("terms", c.terms)});
    if (!read) return std::unexpected(std::move(read).error());
    return c;
}

// Gives the catalog reader a plain function form without a Tag, so that the machine list can name
// it as the reader of one field.
json::Result<CloudCatalog> read_catalog(const json::Value& value) { return json::read<CloudCatalog>(value); }

json::Result<CloudMachine> read_json(const json::Value& value, json::Tag<CloudMachine>) {
    CloudMachine m;
    // The optional keys are details that a machine need not have, such as an error, an endpoint or
    // a running operation. The identity, state, times and version must be there, and the version
    // is what a later rename or action has to send back as expected_version.
    auto read = record(value, "CloudMachine",
                       {json::required("id", m.id),
                        json::required("label", m.label),
                        json::required("image", m.image),
                        json::required("state", m.state),
                        json::optional("error", m.error),
                        json::optional("endpoint_id", m.endpoint_id),
                        json::required("created_at_ms", m.created_at_ms),
                        json::required("updated_at_ms", m.updated_at_ms),
                        json::required("version", m.version),
                        json::required("generation", m.generation),
                        json::optional("phase", m.phase),
                        json::required("allowed_actions", m.allowed_actions),
                        json::optional("operation_id", m.operation_id),
                        json::required("sku_id", m.sku_id),
                        json::required("region", m.region),
                        json::optional("last_backup_at_ms", m.last_backup_at_ms),
                        json::optional("retention_expired_at_ms", m.retention_expired_at_ms)});
    if (!read) return std::unexpected(std::move(read).error());
    return m;
}

json::Result<CloudOperation> read_json(const json::Value& value, json::Tag<CloudOperation>) {
    CloudOperation o;
    // The machine is given by id only, so an operation can be read without the machine record. Its
    // error is optional and is not checked against the state: "failed" without an error is
    // accepted.
    auto read = record(value, "CloudOperation",
                       {json::required("id", o.id), json::required("machine_id", o.machine_id),
                        json::required("kind", o.kind), json::required("state", o.state),
                        json::required("generation", o.generation), json::optional("error", o.error),
                        json::required("created_at_ms", o.created_at_ms),
                        json::required("updated_at_ms", o.updated_at_ms)});
    if (!read) return std::unexpected(std::move(read).error());
    return o;
}

json::Result<CloudFulfillment> read_json(const json::Value& value, json::Tag<CloudFulfillment>) {
    CloudFulfillment f;
    // machine_id and operation_id are optional, so a fulfillment can be read before either exists.
    // A caller has to test them even when the state is one of the later ones.
    auto read = record(value, "CloudFulfillment",
                       {json::required("id", f.id), json::required("state", f.state),
                        json::optional("machine_id", f.machine_id), json::optional("operation_id", f.operation_id),
                        json::optional("error", f.error), json::required("created_at_ms", f.created_at_ms),
                        json::required("updated_at_ms", f.updated_at_ms)});
    if (!read) return std::unexpected(std::move(read).error());
    return f;
}

json::Result<CloudMutation> read_json(const json::Value& value, json::Tag<CloudMutation>) {
    CloudMutation m;
    // Both halves are required, so a reply with a machine but no operation is an error, and a
    // caller never sees a mutation without something to poll.
    auto read = record(value, "CloudMutation",
                       {json::required("machine", m.machine), json::required("operation", m.operation)});
    if (!read) return std::unexpected(std::move(read).error());
    return m;
}

json::Result<CloudRenamed> read_json(const json::Value& value, json::Tag<CloudRenamed>) {
    CloudRenamed r;
    // Holds only the machine. A rename carries no operation to follow, unlike a create or an
    // action.
    auto read = record(value, "CloudRenamed", {json::required("machine", r.machine)});
    if (!read) return std::unexpected(std::move(read).error());
    return r;
}

json::Result<CloudOperationResult> read_json(const json::Value& value, json::Tag<CloudOperationResult>) {
    CloudOperationResult r;
    // The object around the operation is part of the format: the reader expects {"operation":
    // {...}} and not the bare operation.
    auto read = record(value, "CloudOperationResult", {json::required("operation", r.operation)});
    if (!read) return std::unexpected(std::move(read).error());
    return r;
}

json::Result<CloudFulfillmentResult> read_json(const json::Value& value, json::Tag<CloudFulfillmentResult>) {
    CloudFulfillmentResult r;
    // Wrapped in one key like the operation result, here "fulfillment".
    auto read = record(value, "CloudFulfillmentResult", {json::required("fulfillment", r.fulfillment)});
    if (!read) return std::unexpected(std::move(read).error());
    return r;
}

json::Result<CloudCheckout> read_json(const json::Value& value, json::Tag<CloudCheckout>) {
    CloudCheckout c;
    // The fulfillment id is required next to the url, since it is what cloud_fulfillment needs to
    // look the purchase up later.
    auto read = record(value, "CloudCheckout",
                       {json::required("url", c.url), json::required("fulfillment_id", c.fulfillment_id)});
    if (!read) return std::unexpected(std::move(read).error());
    return c;
}

json::Result<CloudMachines> read_json(const json::Value& value, json::Tag<CloudMachines>) {
    CloudMachines l;
    // A missing next_cursor is accepted; when there is one, it can be passed to list_path as the
    // cursor of the following page. The catalog is required on each page, so one bad catalog makes
    // the whole list fail.
    auto read = record(value, "CloudMachines",
                       {json::required("protocol_version", l.protocol_version),
                        json::required("machines", l.machines), json::required("images", l.images),
                        json::required("catalog", l.catalog, read_catalog),
                        json::optional("next_cursor", l.next_cursor)});
    if (!read) return std::unexpected(std::move(read).error());
    return l;
}

// ----- writers -----

void write_json(json::Writer& w, CloudImage v) { w.string(text_of(v)); }
// The enum writers go through text_of, so what is written is exactly what the readers above
// accept.
void write_json(json::Writer& w, CloudRefusal v) { w.string(text_of(v)); }
void write_json(json::Writer& w, CloudMachineState v) { w.string(text_of(v)); }
void write_json(json::Writer& w, CloudOperationState v) { w.string(text_of(v)); }
void write_json(json::Writer& w, CloudFulfillmentState v) { w.string(text_of(v)); }
void write_json(json::Writer& w, CloudAction v) { w.string(text_of(v)); }

// The record writers list their keys in the same order as the readers. Nothing ties the two lists
// together, so a new field has to be added to both or it is lost between server and page.
void write_json(json::Writer& w, const CloudSku& v) {
    json::write_object(w, json::member("id", v.id), json::member("name", v.name), json::member("image", v.image),
                       json::member("cpus", v.cpus), json::member("memory_gb", v.memory_gb),
                       json::member("disk_gb", v.disk_gb), json::member("region", v.region));
}

void write_json(json::Writer& w, const CloudPrice& v) {
    json::write_object(w, json::member("amount", v.amount), json::member("currency", v.currency),
                       json::member("interval", v.interval));
}

void write_json(json::Writer& w, const CloudTerms& v) {
    // The key is given as text beside each member, so renaming a member in C++ does not change the
    // JSON.
    json::write_object(w, json::member("os_version", v.os_version), json::member("allocation", v.allocation),
                       json::member("backup", v.backup), json::member("retention", v.retention),
                       json::member("support", v.support));
}

// Forwards to write_catalog, so a catalog alone and one inside the machine list are written by the
// same code.
void write_json(json::Writer& w, const CloudCatalog& v) { write_catalog(w, v); }

void write_catalog(json::Writer& w, const CloudCatalog& v) {
    // refusal and price are handed over even when they are empty; how an empty one appears is left
    // to json::member.
    json::write_object(w, json::member("protocol_version", v.protocol_version), json::member("sku", v.sku),
                       json::member("can_create", v.can_create), json::member("can_checkout", v.can_checkout),
                       json::member("refusal", v.refusal), json::member("limit", v.limit),
                       json::member("used", v.used), json::member("price", v.price), json::member("terms", v.terms));
}

// Takes the record first and the writer second, the reverse of the write_json functions. It writes
// a complete object, so inside another object the key has to be written before it is called.
void write_machine(const CloudMachine& v, json::Writer& w) {
    json::write_object(w, json::member("id", v.id), json::member("label", v.label), json::member("image", v.image),
                       json::member("state", v.state), json::member("error", v.error),
                       json::member("endpoint_id", v.endpoint_id), json::member("created_at_ms", v.created_at_ms),
                       json::member("updated_at_ms", v.updated_at_ms), json::member("version", v.version),
                       json::member("generation", v.generation), json::member("phase", v.phase),
                       json::member("allowed_actions", v.allowed_actions),
                       json::member("operation_id", v.operation_id), json::member("sku_id", v.sku_id),
                       json::member("region", v.region), json::member("last_backup_at_ms", v.last_backup_at_ms),
                       json::member("retention_expired_at_ms", v.retention_expired_at_ms));
}

// Lets generic code such as json::member write a machine with the layout of write_machine, so
// there is only one list of its keys.
void write_json(json::Writer& w, const CloudMachine& v) { write_machine(v, w); }

void write_json(json::Writer& w, const CloudOperation& v) {
    json::write_object(w, json::member("id", v.id), json::member("machine_id", v.machine_id),
                       json::member("kind", v.kind), json::member("state", v.state),
                       json::member("generation", v.generation), json::member("error", v.error),
                       json::member("created_at_ms", v.created_at_ms), json::member("updated_at_ms", v.updated_at_ms));
}

// Writes a key with its value and no braces, so an object must be open when it is called. Both
// records that carry an operation use it and so share the key name.
void write_operation_field(json::Writer& w, const CloudOperation& operation) { w.field("operation", operation); }

void write_json(json::Writer& w, const CloudFulfillment& v) {
    // The times are written under the names they were read from, so the milliseconds reach the
    // page without any conversion.
    json::write_object(w, json::member("id", v.id), json::member("state", v.state),
                       json::member("machine_id", v.machine_id), json::member("operation_id", v.operation_id),
                       json::member("error", v.error), json::member("created_at_ms", v.created_at_ms),
                       json::member("updated_at_ms", v.updated_at_ms));
}

void write_json(json::Writer& w, const CloudMutation& v) {
    // Written step by step and not with write_object, because the two parts come from helpers of
    // different shape: write_machine gives only a value and needs key before it, while
    // write_operation_field brings its own key.
    w.begin_object();
    w.key("machine");
    write_machine(v.machine, w);
    write_operation_field(w, v.operation);
    w.end_object();
}

// The machine goes through its write_json overload here, which gives the same text as the
// "machine" part of a mutation.
void write_json(json::Writer& w, const CloudRenamed& v) { json::write_object(w, json::member("machine", v.machine)); }

void write_json(json::Writer& w, const CloudOperationResult& v) {
    // The braces come from here and the single field from the helper, so the result has the form
    // that the reader of this record expects.
    w.begin_object();
    write_operation_field(w, v.operation);
    w.end_object();
}

void write_json(json::Writer& w, const CloudFulfillmentResult& v) {
    // Keeps the outer object, so the page gets the fulfillment under the same key as the server
    // sent it.
    json::write_object(w, json::member("fulfillment", v.fulfillment));
}

void write_json(json::Writer& w, const CloudCheckout& v) {
    json::write_object(w, json::member("url", v.url), json::member("fulfillment_id", v.fulfillment_id));
}

void write_json(json::Writer& w, const CloudMachines& v) {
    // The whole page of the list is written again from the parsed record. Keys that the readers
    // skipped are therefore not in the reply to the page.
    json::write_object(w, json::member("protocol_version", v.protocol_version), json::member("machines", v.machines),
                       json::member("images", v.images), json::member("catalog", v.catalog),
                       json::member("next_cursor", v.next_cursor));
}

// Takes the mutation as an rvalue, so the caller gives it up. The error is the string of a failed
// writing, not a CloudMachineError.
std::expected<kestrafin::ResultBody, std::string> cloud_machine_result_body(CloudMutation&& mutation) {
    // An rvalue reference alone moves nothing. Moving into a local makes the strings of the record
    // go away at the end of this function instead of staying with the caller.
    CloudMutation consumed = std::move(mutation);
    return kestrafin::command_result_body(consumed);
}

std::expected<kestrafin::ResultBody, std::string> cloud_operation_body(CloudOperationResult&& result) {
    // Same handover as for the mutation: the caller's record must not be read after this, and
    // answer does not touch it again.
    CloudOperationResult consumed = std::move(result);
    return kestrafin::command_result_body(consumed);
}

} // namespace cloud_machines
