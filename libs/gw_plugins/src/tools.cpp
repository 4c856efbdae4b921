// Jobs, tools with their schemas and side effect, and hooks with what they read.
#include "gw_plugins/records.hpp"

#include "reading.hpp"

namespace manifest {

using namespace reading;

namespace {

// Both versions are read as they come. A version of 0 is reported later by validate_contributes,
// where an absent checkpoint version passes.
ReadResult<Job> read_job(const json::Value& value) {
    return record<Job>(value, "Job", [](Job& j) {
        return std::array{json::required("id", j.id), json::optional("title", j.title),
                          json::required("inputSchemaVersion", j.input_schema_version),
                          json::optional("checkpointSchemaVersion", j.checkpoint_schema_version)};
    });
}

// The side effect is required, so a tool can't leave it unsaid. The description's length, 1 to
// 1024 bytes, is checked in validate_contributes.
ReadResult<Tool> read_tool(const json::Value& value) {
    return record<Tool>(value, "Tool", [](Tool& t) {
        return std::array{json::required("id", t.id), json::required("description", t.description),
                          json::required("inputSchema", t.input_schema),
                          json::optional("outputSchema", t.output_schema),
                          json::required("sideEffect", t.side_effect, side_effect_from_value)};
    });
}

// The hook name stays plain text here, so an unknown name doesn't fail the read: hooks() in
// validate_schema2.cpp compares it with the known names and reports it at its own entry, together
// with fields that reads lists twice.
ReadResult<Hook> read_hook(const json::Value& value) {
    return record<Hook>(value, "Hook", [](Hook& h) {
        return std::array{json::required("id", h.id), json::required("hook", h.hook),
                          json::optional("policy", h.policy), json::optional("reads", h.reads, read_hook_reads),
                          json::optional("platforms", h.platforms)};
    });
}

} // namespace

ReadResult<std::vector<Job>> read_jobs(const json::Value& value) { return list_of<Job>(value, read_job); }

ReadResult<std::vector<Tool>> read_tools(const json::Value& value) { return list_of<Tool>(value, read_tool); }

ReadResult<std::vector<Hook>> read_hooks(const json::Value& value) { return list_of<Hook>(value, read_hook); }

} // namespace manifest
