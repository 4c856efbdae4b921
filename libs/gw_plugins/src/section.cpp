// The manifest section and the records only it holds: engines, the companion protocol,
// programs, device apps and the free-form metadata.
#include "gw_plugins/section.hpp"

#include "reading.hpp"

namespace manifest {

using namespace reading;

namespace {

// Reads the top-level plugin section and the smaller records that belong to it. read_section is
// the entry point: its key table names a reader for each nested part, some defined here and others
// elsewhere in the namespace, and read_record fills the members through it. Lists go through
// list_of, and values that may be null go through or_none.
ReadResult<CompanionProtocol> read_companion_protocol_record(const json::Value& value) {
    return record<CompanionProtocol>(value, "CompanionProtocol", [](CompanionProtocol& c) {
        return std::array{json::required("id", c.id), json::required("range", c.range)};
    });
}

ReadResult<Program> read_program(const json::Value& value) {
    return record<Program>(value, "Program", [](Program& p) {
        return std::array{json::required("program", p.program), json::required("why", p.why)};
    });
}

// The three system keys are independent, so an app may give several of them or none.
ReadResult<DeviceApp> read_device_app(const json::Value& value) {
    return record<DeviceApp>(value, "DeviceApp", [](DeviceApp& a) {
        return std::array{json::required("id", a.id), json::required("why", a.why), json::optional("macos", a.macos),
                          json::optional("windows", a.windows), json::optional("linux", a.linux)};
    });
}

} // namespace

ReadResult<Engines> read_engines(const json::Value& value) {
    return record<Engines>(value, "Engines", [](Engines& e) { return std::array{json::required("api", e.api)}; });
}

// Accepts null as none, while the table in read_section uses the plain record reader for its
// optional key.
ReadResult<std::optional<CompanionProtocol>> read_companion_protocol(const json::Value& value) {
    return or_none<CompanionProtocol>(value, read_companion_protocol_record);
}

ReadResult<std::vector<Program>> read_programs(const json::Value& value) { return list_of<Program>(value, read_program); }

ReadResult<std::vector<DeviceApp>> read_device_apps(const json::Value& value) {
    return list_of<DeviceApp>(value, read_device_app);
}

// Offers the value to the readers for a boolean, a number, a string and a list of strings. Numbers
// keep their parsed form: 3 is held as unsigned, -3 as signed and 2.5 as a double.
ReadResult<MetadataValue> read_metadata_value(const json::Value& value) {
    return json::read_untagged<MetadataValue>(
        value, "MetadataValue",
        [](const json::Value& v) -> ReadResult<MetadataValue> { return KF_TRY(json::read_bool(v)); },
        [](const json::Value& v) -> ReadResult<MetadataValue> { return KF_TRY(read_number(v)); },
        [](const json::Value& v) -> ReadResult<MetadataValue> { return KF_TRY(json::read_string(v)); },
        [](const json::Value& v) -> ReadResult<MetadataValue> { return KF_TRY(json::read<Strings>(v)); });
}

// Null is allowed for the metadata as a whole. A null under one of its keys goes to
// read_metadata_value, which lists no reader for it.
ReadResult<std::optional<Metadata>> read_metadata(const json::Value& value) {
    return or_none<Metadata>(value, [](const json::Value& v) { return json::read_map<MetadataValue>(v, read_metadata_value); });
}

// Required keys must be present even when what they hold can be sparse: platforms is required
// here, although the realms inside it are defaulted.
ReadResult<Kestrafin> read_section(const json::Value& value) {
    // The table refers to the members of k, so it must not outlive the record being filled; record
    // uses it up before returning.
    return record<Kestrafin>(value, "Kestrafin", [](Kestrafin& k) {
        return std::array{json::required("schemaVersion", k.schema_version),
                          json::required("id", k.id),
                          json::required("engines", k.engines, read_engines),
                          json::defaulted("entrypoints", k.entrypoints, read_entrypoints),
                          json::required("platforms", k.platforms, read_platforms),
                          json::defaulted("permissions", k.permissions, read_component_lists),
                          json::defaulted("activationEvents", k.activation_events, read_component_lists),
                          json::required("contributes", k.contributes, read_contributes),
                          json::defaulted("extensionDependencies", k.extension_dependencies),
                          json::defaulted("optionalDependencies", k.optional_dependencies),
                          json::optional("companionProtocol", k.companion_protocol, read_companion_protocol_record),
                          json::optional("storageVersion", k.storage_version),
                          json::defaulted("provides", k.provides),
                          json::defaulted("consumes", k.consumes),
                          json::defaulted("programs", k.programs, read_programs),
                          json::defaulted("apps", k.apps, read_device_apps),
                          json::defaulted("metadata", k.metadata, read_metadata)};
    });
}

} // namespace manifest
