// The fake site's OAuth hand-off: a session registers a state, the provider's redirect of
// the user's browser to "/oauth/cb" leaves the outcome under it, and one take collects it.
#include "fake_site/fake_site.hpp"

#include "replies.hpp"

#include <string_view>

namespace fake_site {
namespace {

using fake_http::Response;

// Decodes redirect queries and runs the register, callback and take steps on m_handoffs, which is
// keyed by state. The callback is matched by its state alone, since a browser redirect carries no
// session token, while registering and taking need an active session. An entry without an outcome
// is pending, and a take that finds an outcome removes the entry.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, the slash.
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The query's parameters, decoded; the first of each name counts.
std::map<std::string, std::string> query_of(const std::string& target) {
    std::map<std::string, std::string> out;
    auto q = target.find('?');
    if (q == std::string::npos) return out;
    std::string_view rest = std::string_view(target).substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        // Splitting happens before decoding, so an encoded "%26" or "%3D" stays inside its name or
        // value.
        auto eq = pair.find('=');
        std::string name = form_decoded(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decoded(pair.substr(eq + 1));
        // emplace leaves an existing name alone, which is what makes the first value count.
        out.emplace(std::move(name), std::move(value));
    }
    return out;
}

// Malformed JSON and a missing or non-string state all come back as an empty string.
std::string state_of(const fake_http::Request& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return {};
    auto it = body.find("state");
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::vector<std::string> FakeSite::handoff_states() const {
    std::lock_guard g(m_lock);
    std::vector<std::string> out;
    for (const auto& [state, handoff] : m_handoffs) out.push_back(state);
    return out;
}

// Called with m_lock held.
Response FakeSite::oauth_route(Route route, const fake_http::Request& request) {
    if (route == Route::oauth_callback) {
        auto query = query_of(request.target);
        auto it = m_handoffs.find(query["state"]);
        if (it == m_handoffs.end()) return Response::text("unknown sign-in", 404);
        // A code wins if the redirect carries both a code and an error. Until the outcome is
        // taken, a later redirect with the same state overwrites it.
        if (query.contains("code")) {
            it->second.outcome = nlohmann::json{{"code", query["code"]}};
        } else {
            nlohmann::json outcome = {{"error", query.contains("error") ? query["error"] : "error"}};
            outcome["errorDescription"] = query.contains("error_description") ? nlohmann::json(query["error_description"])
                                                                                : nlohmann::json(nullptr);
            it->second.outcome = std::move(outcome);
        }
        return Response::text("You can close this window now.");
    }

    auto session = bearer_session(request);
    if (!session) return json_reply(nlohmann::json{{"error", "unauthorized"}}, 401);
    const std::string state = state_of(request);
    if (route == Route::oauth_handoff) {
        std::size_t pending = 0;
        for (const auto& [other, handoff] : m_handoffs) {
            // Only this session's other unfinished states count towards the limit, so registering
            // the same state again is not held against itself.
            if (other != state && handoff.session == *session && !handoff.outcome) ++pending;
        }
        if (pending >= max_pending_handoffs) return json_reply(nlohmann::json{{"error", "too many pending"}}, 429);
        // Registering a state again replaces its entry and discards any outcome already stored.
        m_handoffs[state] = Handoff{*session, std::nullopt};
        Response registered;
        registered.status = 204;
        return registered;
    }

    auto it = m_handoffs.find(state);
    // Another session's state gets the same reply as an unknown one.
    if (it == m_handoffs.end() || it->second.session != *session) {
        return json_reply(nlohmann::json{{"error", "not found"}}, 404);
    }
    // The entry is kept here, so the client can ask again.
    if (!it->second.outcome) return json_reply(nlohmann::json{{"status", "pending"}}, 202);
    // The outcome is moved out first because erasing the entry destroys it.
    nlohmann::json outcome = std::move(*it->second.outcome);
    m_handoffs.erase(it);
    return json_reply(outcome, 200);
}

} // namespace fake_site
