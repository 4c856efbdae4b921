// A plugin's request to run a program, as JSON text: it is read as `ProcessParams` and
// judged against a fixed declared list. Properties: a request the reader refuses never
// reaches the checks; a request the checks accept names a declared program and keeps
// every bound (arguments, input, environment, no refused variable); every refusal is one
// of the three kinds and is not retryable.
#include "fuzz.hpp"

#include "kestrafin_plugin_host/exec.hpp"

#include <string>
#include <vector>

namespace {

namespace exec = kestrafin_plugin_host::exec;
using Code = kestrafin_plugin_host::PluginCallErrorCode;

#define KF_CHECK(cond) ((cond) ? (void)0 : kf_fuzz::property_failed(#cond, __FILE__, __LINE__))

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = core::json::parse(kf_fuzz::text_of(data, size));
    if (!value) return 0;
    auto params = core::json::read<exec::ProcessParams>(*value);
    if (!params) {
        KF_CHECK(!params.error().message.empty());
        return 0;
    }
    static const std::vector<std::string> declared = {"git", "gh", "g++", "my-tool_2.sh"};
    auto checked = exec::check_process(*params, declared);
    if (!checked) {
        const auto& e = checked.error();
        KF_CHECK(!e.retryable);
        KF_CHECK(e.kind == Code::InvalidArgument || e.kind == Code::PermissionDenied);
        KF_CHECK(!e.message.empty());
        return 0;
    }
    bool is_declared = false;
    for (const auto& d : declared) is_declared = is_declared || d == params->program;
    KF_CHECK(is_declared);
    std::size_t bytes = 0;
    for (const auto& a : params->args) {
        bytes += a.size();
        KF_CHECK(a.find('\0') == std::string::npos);
    }
    KF_CHECK(params->args.size() <= exec::k_max_args && bytes <= exec::k_max_arg_bytes);
    KF_CHECK(!params->stdin_text || params->stdin_text->size() <= exec::k_max_stdin_bytes);
    if (params->env) {
        KF_CHECK(params->env->size() <= exec::k_max_env);
        for (const auto& [name, v] : *params->env) {
            KF_CHECK(!exec::env_refused(name));
            KF_CHECK(!name.empty() && name.size() <= exec::k_env_name_bytes);
            KF_CHECK(v.size() <= exec::k_env_value_bytes && v.find('\0') == std::string::npos);
        }
    }
    return 0;
}
