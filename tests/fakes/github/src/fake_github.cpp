// See fake_github.hpp.
#include "fake_github/fake_github.hpp"

#include <string>

namespace fake_github {

namespace {

// The certificate gets the same list of hosts that `point` reroutes, so the name check of a TLS
// client can succeed for each of them.
std::vector<std::string> host_names() { return {k_hosts.begin(), k_hosts.end()}; }

// Cuts off a port, so "api.github.com:443" compares equal to "api.github.com". A request without
// the header gives an empty string, which matches none of the hosts.
std::string host_of(const fake_http::Request& request) {
    std::string host = request.header("host").value_or("");
    if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    return host;
}

fake_http::Response with_rate(fake_http::Response r) {
    r.headers.emplace_back("x-ratelimit-remaining", "4999");
    r.headers.emplace_back("x-ratelimit-reset", "1700000000");
    return r;
}

// The framing decides whether a client can learn the size from the head or has to count the bytes
// as they arrive.
fake_http::Response sized(std::size_t n, fake_http::Framing framing) {
    fake_http::Response r = fake_http::Response::text(std::string(n, 'x'));
    r.framing = framing;
    return r;
}

// A redirect status with no Location header, so a client has nowhere to go.
fake_http::Response no_location() {
    fake_http::Response r = fake_http::Response::text("", 302);
    return r;
}

} // namespace

// The order of the members matters: `m_ca` is declared before `m_server`, so the certificate
// exists when the server is made. `m_server` comes last and is destroyed first, while the
// `user_reply` its handler reads through `this` still exists.
FakeGithub::FakeGithub()
    : m_ca("Fake GitHub CA", host_names()),
      m_server(fake_http::Server::https([this](const fake_http::Request& r) { return answer(r); }, m_ca)) {}

FakeGithub::~FakeGithub() = default;

// Only port 443 of the five hosts is rerouted. The redirects to port 8443 and to a foreign host
// are not covered, so a client that followed them would leave the fake.
gw_http::ClientBuilder& FakeGithub::point(gw_http::ClientBuilder& builder) const {
    builder.builtin_roots_only().add_root_der(m_ca.ca_der());
    for (std::string_view host : k_hosts) builder.connect_to(std::string(host), 443, "127.0.0.1", m_server->port());
    return builder;
}

std::vector<Seen> FakeGithub::requests() const {
    std::vector<Seen> out;
    for (auto& r : m_server->requests()) out.push_back(Seen{host_of(r), r});
    return out;
}

// Runs for each request and keeps no state between them; the one thing it reads from the object is
// `user_reply`, atomic so that a test may change it while the server is running. The API branch
// ends in its own 404, so the paths after it serve the other hosts only.
fake_http::Response FakeGithub::answer(const fake_http::Request& request) {
    using fake_http::Response;
    const std::string host = host_of(request);
    const std::string& target = request.target;
    // Without a '?' `find` returns npos and `substr` keeps the whole target.
    const std::string path = target.substr(0, target.find('?'));
    if (host == "api.github.com") {
        if (path == "/user") {
            switch (user_reply.load()) {
            case UserReply::login: return with_rate(Response::json(R"({"login":"octo-cat","id":1})"));
            case UserReply::array: return Response::json(R"([{"login":"octo-cat"}])");
            case UserReply::numeric_login: return Response::json(R"({"login":7})");
            case UserReply::unauthorized: return Response::json(R"({"message":"Bad credentials"})", 401);
            // The rate headers are written out here because `with_rate` would add a remaining
            // count of 4999, contradicting the exhausted limit.
            case UserReply::forbidden: {
                Response r = Response::json(R"({"message":"API rate limit exceeded"})", 403);
                r.headers.emplace_back("x-ratelimit-remaining", "0");
                r.headers.emplace_back("x-ratelimit-reset", "1700000000");
                return r;
            }
            case UserReply::server_error: return Response::json(R"({"message":"oops"})", 500);
            }
        }
        if (path == "/repos/o/r") {
            // An absent header is an empty optional and compares unequal, so a first request gets
            // the full 200. The match is exact, quotes included: a list of tags or a weak "W/"
            // form also gets the 200.
            if (request.header("if-none-match") == std::string(k_etag)) {
                Response r = with_rate(Response::text("", 304));
                r.headers.emplace_back("etag", std::string(k_etag));
                return r;
            }
            Response r = with_rate(Response::json(R"({"full_name":"o/r"})"));
            r.headers.emplace_back("etag", std::string(k_etag));
            // The seconds form of Retry-After is digits only, so a strict parser does not read
            // "+7" as 7.
            r.headers.emplace_back("retry-after", "+7");
            return r;
        }
        const std::string contents = "/repos/o/r/contents/";
        if (path.starts_with(contents)) {
            const std::string name = path.substr(contents.size());
            if (name == "missing") return Response::json(R"({"message":"Not Found"})", 404);
            if (name == "at-cap") return sized(k_cap, fake_http::Framing::content_length);
            if (name == "over-cap") return sized(k_cap + 1, fake_http::Framing::content_length);
            // The same 2,097,153 bytes with no announced length: a client can only notice the
            // excess while reading.
            if (name == "over-cap-chunked") return sized(k_cap + 1, fake_http::Framing::chunked);
            // Half of the 1,000 bytes arrive and the connection then stays open, so a client needs
            // its own timeout to get away.
            if (name == "stall") return Response::stalled(std::string(1000, 'x'));
            // The literal is split because "\xffb" would be read as one longer hex escape. The
            // byte 0xff never occurs in UTF-8.
            if (name == "not-utf8") return Response::text(std::string("a\xff" "b", 3));
            return Response::text("accept=" + request.header("accept").value_or(""));
        }
        // The prefix is 19 characters, so substr(19) leaves just the sha for the archive URL.
        if (path.starts_with("/repos/o/r/tarball/"))
            return Response::redirect("https://codeload.github.com/o/r/legacy.tar.gz/" + path.substr(19));
        const std::string assets = "/repos/o/r/releases/assets/";
        if (path.starts_with(assets)) {
            // The rest of the path must start with a number, since `std::stoi` throws otherwise.
            const int id = std::stoi(path.substr(assets.size()));
            switch (id) {
            case 1: return Response::redirect("https://objects.githubusercontent.com/asset/1");
            // A client has to resolve this against the API host; it then meets asset 1's own
            // redirect, so two redirects lead to the file.
            case 2: return Response::redirect("/repos/o/r/releases/assets/1");
            case 3: return Response::redirect("http://objects.githubusercontent.com/asset/1");
            case 4: return Response::redirect("https://objects.githubusercontent.com:8443/asset/1");
            case 5: return Response::redirect("https://me@objects.githubusercontent.com/asset/1");
            case 6: return Response::redirect("https://downloads.example.net/asset/1");
            case 7: return no_location();
            case 8: return Response::json(R"({"message":"boom"})", 500);
            case 9: return sized(1000, fake_http::Framing::chunked);
            default:
                // Other ids below 100 fall through to the 404. The index 1 + id % 4 runs from 1 to
                // 4, so a chain never returns to the API host at index 0. Id 103 goes to "/hop/3"
                // on k_hosts[4].
                if (id >= 100)
                    return Response::redirect("https://" + std::string(k_hosts[1 + id % 4]) + "/hop/" +
                                              std::to_string(id - 100));
            }
        }
        return Response::json(R"({"message":"Not Found"})", 404);
    }
    // Checked before the host, so every download host can serve any hop. From "/hop/3" the chain
    // goes on to 2, 1 and 0, which makes three further redirects before the final text.
    if (path.starts_with("/hop/")) {
        const int left = std::stoi(path.substr(5));
        if (left == 0) return Response::text("end of the chain");
        return Response::redirect("https://" + std::string(k_hosts[1 + left % 4]) + "/hop/" + std::to_string(left - 1));
    }
    // This prefix also happens to be 19 characters long, so the reply repeats the sha that came
    // through the redirect.
    if (host == "codeload.github.com" && path.starts_with("/o/r/legacy.tar.gz/"))
        return Response::text("tarball " + path.substr(19));
    // The file exists on this one host; the same path on another download host gets the 404 below.
    if (host == "objects.githubusercontent.com" && path == "/asset/1") return Response::text("asset one");
    return Response::text("not here", 404);
}

} // namespace fake_github
