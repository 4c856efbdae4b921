// Wire texts through the core writer, which sorts the keys of plain JSON values.
#include "gateway/wire.hpp"

#include "core/json_write.hpp"

namespace gateway {
namespace {

// One message serves for any value, since write_zero_error is the condition this category is used
// for here.
class WriteCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "gateway.write"; }
    std::string message(int) const override { return "write zero"; }
};

} // namespace

// If the writer refuses the value, dump writes it with U+FFFD in place of invalid UTF-8. With its
// default handler dump would throw instead.
std::string wire_text(const nlohmann::json& value) {
    if (auto text = core::json::write_compact(value)) return std::move(*text);
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The insertion order of the argument does not reach the wire: both paths write the keys sorted.
std::string wire_text(const nlohmann::ordered_json& value) {
    if (auto text = core::json::write_compact(value, core::json::KeyOrder::sorted)) return std::move(*text);
    // nlohmann's plain json keeps its keys sorted, so the fallback sorts as well.
    return nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The keys go out sorted as id, method, params, whatever order they are set in here.
std::string request_text(std::uint64_t id, std::string_view method, const nlohmann::json& params) {
    nlohmann::json req = nlohmann::json::object();
    req["id"] = id;
    req["method"] = std::string(method);
    req["params"] = params;
    return wire_text(req);
}

// Without a token the key is left out altogether rather than sent as null.
nlohmann::json hello_params(std::optional<std::string_view> admin_token) {
    nlohmann::json params = nlohmann::json::object();
    if (admin_token) params["admin_token"] = std::string(*admin_token);
    params["client_version"] = std::string(k_client_version);
    params["protocol"] = k_protocol;
    return params;
}

std::string hello_request(std::uint64_t id, std::optional<std::string_view> admin_token) {
    return request_text(id, "hello", hello_params(admin_token));
}

// The id is any JSON value and is echoed unchanged, so a request with the string id "q1" gets "q1"
// back.
std::string reply_result_text(const nlohmann::json& id, const nlohmann::json& result) {
    nlohmann::json reply = nlohmann::json::object();
    reply["id"] = id;
    reply["result"] = result;
    return wire_text(reply);
}

// An empty optional leaves `data` out of the error, while an optional that holds a JSON null still
// writes "data":null.
std::string reply_error_text(const nlohmann::json& id, std::int64_t code, std::string_view message,
                             const std::optional<nlohmann::json>& data) {
    nlohmann::json error = nlohmann::json::object();
    error["code"] = code;
    error["message"] = std::string(message);
    if (data) error["data"] = *data;
    nlohmann::json reply = nlohmann::json::object();
    reply["id"] = id;
    reply["error"] = std::move(error);
    return wire_text(reply);
}

// Error codes compare their categories by address, so callers must all get this one instance.
const std::error_category& write_category() {
    static const WriteCategory category;
    return category;
}

// The value must not be 0, because an error_code of 0 tests as success.
std::error_code write_zero_error() { return {1, write_category()}; }

} // namespace gateway
