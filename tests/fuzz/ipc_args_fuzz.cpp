// A page's IPC arguments: the body is read as the shell reads a JSON request body, and
// every key of it (and a missing one) is read as each kind a command asks for. A reader
// accepts exactly what the strict value reader accepts, every refusal is the
// dispatcher's text for that key and command, and a channel argument that is accepted
// is the prefix and decimal digits naming the channel's number. The first byte chooses
// a bytes payload.
#include "fuzz.hpp"

#include "core/json_read.hpp"
#include "dispatch/command_call.hpp"

#include <map>
#include <string>
#include <vector>

namespace {

using kestrafin::CommandCall;
using Value = nlohmann::json;

constexpr std::string_view k_command = "plugin:fuzz|args";

bool is_rejection_for(const kestrafin::Rejection& rejection, std::string_view key) {
    if (!rejection.value.is_string()) return false;
    std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(k_command) + "`: ";
    return rejection.value.get_ref<const std::string&>().starts_with(prefix);
}

template <class T>
void check_kind(const CommandCall& call, const std::string& key, const Value* value) {
    auto required = call.arg<T>(key);
    auto optional = call.optional_arg<T>(key);
    if (!value) {
        FUZZ_CHECK(!required && is_rejection_for(required.error(), key));
        FUZZ_CHECK(optional && !*optional);
        return;
    }
    auto direct = core::json::read<T>(*value);
    FUZZ_CHECK(required.has_value() == direct.has_value());
    if (!required) FUZZ_CHECK(is_rejection_for(required.error(), key));
    if (value->is_null()) {
        FUZZ_CHECK(optional && !*optional);
    } else {
        FUZZ_CHECK(optional.has_value() == direct.has_value());
        if (!optional) FUZZ_CHECK(is_rejection_for(optional.error(), key));
    }
}

void check_key(const CommandCall& call, const std::string& key, const Value* value) {
    check_kind<std::string>(call, key, value);
    check_kind<bool>(call, key, value);
    check_kind<std::uint32_t>(call, key, value);
    check_kind<std::int64_t>(call, key, value);
    check_kind<std::uint8_t>(call, key, value);
    check_kind<double>(call, key, value);
    check_kind<std::vector<std::string>>(call, key, value);
    check_kind<std::map<std::string, std::uint64_t>>(call, key, value);
    check_kind<std::optional<std::int32_t>>(call, key, value);
    check_kind<Value>(call, key, value);

    auto channel = call.channel(key);
    if (channel) {
        FUZZ_CHECK(value && value->is_string());
        const std::string& text = value->get_ref<const std::string&>();
        FUZZ_CHECK(text.starts_with(kestrafin::channel_prefix));
        std::string digits = text.substr(kestrafin::channel_prefix.size());
        FUZZ_CHECK(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos);
        // Leading zeros name the same channel.
        std::size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
        FUZZ_CHECK(digits.substr(first) == std::to_string(channel->id()));
        FUZZ_CHECK(!channel->send(Value(nullptr)));  // no transport in this call
    } else {
        FUZZ_CHECK(channel.error().value.is_string());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf_fuzz::Steer steer(data, size);
    bool bytes = steer.byte() == 0xFF;
    std::string_view text = steer.rest();

    kestrafin::Call call;
    call.command = std::string(k_command);
    if (bytes) {
        call.payload = kestrafin::Bytes(text.begin(), text.end());
        CommandCall command(std::make_shared<kestrafin::AppServices>(), std::move(call));
        auto arg = command.arg<std::string>("key");
        FUZZ_CHECK(!arg && is_rejection_for(arg.error(), "key"));
        auto optional = command.optional_arg<Value>("key");
        FUZZ_CHECK(!optional && is_rejection_for(optional.error(), "key"));
        return 0;
    }
    auto parsed = core::json::parse(text.empty() ? std::string_view("null") : text);
    if (!parsed) return 0;
    call.payload = *parsed;
    CommandCall command(std::make_shared<kestrafin::AppServices>(), std::move(call));
    const Value& body = *parsed;
    if (body.is_object()) {
        for (auto it = body.begin(); it != body.end(); ++it) check_key(command, it.key(), &*it);
        if (!body.contains("absentKey")) check_key(command, "absentKey", nullptr);
    } else {
        check_key(command, "anyKey", nullptr);
    }
    return 0;
}
