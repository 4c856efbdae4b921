// Refusal texts of site answers.
#include "machines/refusal.hpp"

#include "backend/backend.hpp"
#include "http/http.hpp"
#include "http/status.hpp"
#include "util/text.hpp"

#include <core/json_read.hpp>

namespace machines {

namespace json = core::json;

std::optional<std::string> refusal_detail(std::string_view body) {
    auto value = json::parse(body, {.duplicate_keys = json::DuplicateKeys::refuse});
    if (!value) return std::nullopt;
    std::optional<std::string> error;
    std::optional<std::string> message;
    auto read = json::read_record(*value, "SiteError",
                                  {json::optional("error", error), json::optional("message", message)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::nullopt;
    // By position both values must be there (each may be null).
    if (value->is_array() && value->size() != 2) return std::nullopt;
    std::optional<std::string>& chosen = error ? error : message;
    if (!chosen || util::trim_white_space(*chosen).empty()) return std::nullopt;
    return std::move(*chosen);
}

std::string refusal_text(int status, std::optional<std::string_view> body, std::string_view site_origin) {
    const std::string host = backend::host_of(site_origin);
    if (status == 401) return host + " did not accept this device's session; sign in again";
    if (body) {
        if (auto detail = refusal_detail(*body)) return std::move(*detail);
    }
    return host + " answered " + http::status_text(status);
}

asio::awaitable<std::string> refused(gw_http::Response reply, std::string site_origin) {
    const int status = reply.status();
    auto body = co_await http::read_capped(std::move(reply), refusal_body_cap);
    std::optional<std::string_view> text;
    if (body) text = *body;
    co_return refusal_text(status, text, site_origin);
}

} // namespace machines
