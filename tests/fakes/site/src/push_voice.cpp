// The fake site's push and voice routes: grants for any device, the account's push
// devices, and a transcription that names what it received.
#include "fake_site/fake_site.hpp"

#include "replies.hpp"

namespace fake_site {
namespace {

using fake_http::Response;

} // namespace

std::map<std::string, nlohmann::json> FakeSite::push_devices() const {
    std::lock_guard g(m_lock);
    return m_push_devices;
}

// Called with m_lock held.
Response FakeSite::push_voice_route(Route route, const fake_http::Request& request) {
    // A grant needs no session: a device may ask before anyone signs in.
    if (route == Route::push_grant) {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("device_token")) {
            return json_reply(nlohmann::json{{"error", "device_token required"}}, 400);
        }
        return json_reply(nlohmann::json{{"grant", "grant-" + std::to_string(m_next++)}, {"expires_at", 1'800'000'000}});
    }
    if (!bearer_session(request)) return json_reply(nlohmann::json{{"error", "unauthorized"}}, 401);
    switch (route) {
    case Route::push_devices_post:
    case Route::push_devices_delete: {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        const std::string id = body.is_object() ? body.value("device_id", "") : "";
        if (id.empty()) return json_reply(nlohmann::json{{"error", "device_id required"}}, 400);
        if (route == Route::push_devices_post) {
            m_push_devices[id] = body;
        } else {
            m_push_devices.erase(id);
        }
        return json_reply(nlohmann::json{{"ok", true}});
    }
    case Route::voice_transcribe:
        return json_reply(nlohmann::json{{"text", "fake transcript"}, {"bytes", request.body.size()}});
    case Route::voice_usage: return json_reply(nlohmann::json{{"used_seconds", 0}, {"limit_seconds", 3600}});
    default: break;
    }
    return Response::text("not found", 404);
}

} // namespace fake_site
