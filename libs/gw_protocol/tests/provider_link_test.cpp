// Provider-add links (parameters, URL rules, provider ids, normalisation) and the host and
// address rules `local_host` and `public_icon_ip`.
#include "gw_protocol/deep_link.hpp"

#include "test_support/expected.hpp"

#include <gtest/gtest.h>

namespace gw_protocol::deep_link {
namespace {

using test_support::HasError;
using test_support::HasValue;
using Query = std::map<std::string, std::string>;

std::expected<ProviderAddLink, core::Error> add(std::string_view query) {
    return parse_provider_add("add?" + std::string(query));
}

Query accepted(std::string_view query) {
    auto link = add(query);
    EXPECT_TRUE(link.has_value()) << query << ": " << (link ? "" : link.error().message);
    return link ? link->query : Query{};
}

struct ProviderLinkRefusal {
    std::string path;
    std::string message;
};

class ProviderRefusal : public ::testing::TestWithParam<ProviderLinkRefusal> {};

TEST_P(ProviderRefusal, RefusesWithItsMessage) {
    EXPECT_THAT(parse_provider_add(GetParam().path), HasError(core::Error{GetParam().message}))
        << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Checks, ProviderRefusal,
    ::testing::Values(
        ProviderLinkRefusal{"Add?preset=x", "unknown provider action"},
        ProviderLinkRefusal{"remove?preset=x", "unknown provider action"},
        ProviderLinkRefusal{"", "unknown provider action"},
        ProviderLinkRefusal{"add/x?preset=x", "unknown provider action"},
        ProviderLinkRefusal{"add?na%zzme=x&preset=p", "a bad percent escape"},
        ProviderLinkRefusal{"add?preset=p&name=%FF", "not UTF-8 once decoded"},
        ProviderLinkRefusal{"add?name=x&name=x&chat=https://a.example", "repeated provider parameter"},
        ProviderLinkRefusal{"add?name=x&n%61me=y", "repeated provider parameter"},
        ProviderLinkRefusal{"add?preset=p&region=a%0Ab", "invalid region"},
        ProviderLinkRefusal{"add?preset=p&name=%C2%80", "invalid name"},
        ProviderLinkRefusal{"add?region=eu", "the link names no provider"},
        ProviderLinkRefusal{"add?preset=+&name=%20", "the link names no provider"},
        ProviderLinkRefusal{"add?preset=p&key=" + std::string(4097, 'k'), "provider key exceeds 4096 bytes"},
        ProviderLinkRefusal{"add?name=x&chat=ftp://a.example", "invalid chat URL"},
        ProviderLinkRefusal{"add?name=x&chat=HTTPS://a.example", "invalid chat URL"},
        ProviderLinkRefusal{"add?name=x&chat=https://a%20b.example", "invalid chat URL"},
        ProviderLinkRefusal{"add?name=x&gemini=https://:80", "invalid gemini URL"},
        ProviderLinkRefusal{"add?name=x&responses=https://u:p@a.example", "responses contains userinfo"},
        ProviderLinkRefusal{"add?name=x&anthropic=https://u@a.example", "anthropic contains userinfo"},
        ProviderLinkRefusal{"add?name=x&chat=https://a.example/v1?x=1", "chat is not a base URL"},
        ProviderLinkRefusal{"add?name=x&chat=https://a.example/v1%3F", "chat is not a base URL"},
        ProviderLinkRefusal{"add?name=x&chat=https://a.example/v1%23f", "chat is not a base URL"},
        ProviderLinkRefusal{"add?name=x&chat=http://api.example.com:8080/v1/", "chat must use https"},
        ProviderLinkRefusal{"add?name=x&chat=http://169.254.1.1/", "chat must use https"},
        ProviderLinkRefusal{"add?preset=p&icon=http://localhost/i.png", "icon must use https"},
        ProviderLinkRefusal{"add?preset=p&icon=https://icons/i.png", "icon must be on a public host"},
        ProviderLinkRefusal{"add?preset=p&icon=https://printer.local/i.png", "icon must be on a public host"},
        ProviderLinkRefusal{"add?preset=p&icon=https://localhost/i.png", "icon must be on a public host"},
        ProviderLinkRefusal{"add?preset=p&icon=https://10.1.2.3/i.png", "icon must be on a public host"},
        ProviderLinkRefusal{"add?preset=p&icon=https://127.0.0.1/i.png", "icon must be on a public host"},
        ProviderLinkRefusal{"add?preset=p&icon=https://100.64.0.1/i.png", "icon must be on a public host"},
        ProviderLinkRefusal{"add?preset=p&icon=https://[::1]/i.png", "icon must be on a public host"},
        ProviderLinkRefusal{"add?preset=p&icon=https://[::ffff:8.8.8.8]/i.png", "icon must be on a public host"},
        ProviderLinkRefusal{"add?preset=p&icon=https://[fe80::1]/i.png", "icon must be on a public host"},
        ProviderLinkRefusal{"add?preset=p&icon=https://a.example/i.png%23x", "icon must be on a public host"},
        ProviderLinkRefusal{"add?name=Only+A+Name", "the link gives no base URL"},
        ProviderLinkRefusal{"add?name=x&website=https://a.example", "the link gives no base URL"},
        ProviderLinkRefusal{"add?name=!!!&chat=https://a.example", "invalid provider id"},
        ProviderLinkRefusal{"add?name=Kestrafin&chat=https://a.example", "invalid provider id"},
        ProviderLinkRefusal{"add?id=KESTRAFIN&preset=p", "invalid provider id"}));

TEST(ProviderLink, UnknownParametersAreIgnoredEvenWithBadEscapes) {
    EXPECT_EQ(accepted("preset=openai&colour=%zz&&x"), (Query{{"id", "openai"}, {"preset", "openai"}}));
}

TEST(ProviderLink, PresetAloneIsAccepted) {
    EXPECT_EQ(accepted("preset=Open+AI"), (Query{{"id", "open-ai"}, {"preset", "Open AI"}}));
}

TEST(ProviderLink, LocalBaseUrlOnHttpIsNormalised) {
    auto q = accepted("name=Local&chat=http://LOCALHOST:8080/v1/&responses=https://API.example.com:443/");
    EXPECT_EQ(q.at("chat"), "http://localhost:8080/v1");
    EXPECT_EQ(q.at("responses"), "https://api.example.com");
    EXPECT_EQ(q.at("id"), "local");
    EXPECT_EQ(accepted("name=x&chat=http://[::1]:1/").at("chat"), "http://[::1]:1");
    EXPECT_EQ(accepted("name=x&chat=http://192.168.1.2/a//").at("chat"), "http://192.168.1.2/a");
    EXPECT_EQ(accepted("name=x&chat=http://box.local/").at("chat"), "http://box.local");
}

TEST(ProviderLink, WebsiteAndKeysMustBeHttpsOrAreDropped) {
    auto q = accepted("preset=p&website=http://a.example&keys=https://u@a.example/k");
    EXPECT_FALSE(q.contains("website"));
    EXPECT_FALSE(q.contains("keys"));
    auto kept = accepted("preset=p&website=https://A.example/x/&keys=https://a.example/keys");
    EXPECT_EQ(kept.at("website"), "https://A.example/x/");
    EXPECT_EQ(kept.at("keys"), "https://a.example/keys");
}

TEST(ProviderLink, IconOnPublicHostsIsKeptAsGiven) {
    EXPECT_EQ(accepted("preset=p&icon=https://cdn.example.com/i.png?s=2").at("icon"),
              "https://cdn.example.com/i.png?s=2");
    EXPECT_EQ(accepted("preset=p&icon=https://[2001:4860::8888]/i.png").at("icon"), "https://[2001:4860::8888]/i.png");
    EXPECT_EQ(accepted("preset=p&icon=https://8.8.8.8/i.png").at("icon"), "https://8.8.8.8/i.png");
}

TEST(ProviderLink, ProviderIdComesFromIdThenPresetThenName) {
    EXPECT_EQ(accepted("name=My+Provider!&chat=https://a.example").at("id"), "my-provider");
    EXPECT_EQ(accepted("id=Acme_AI&preset=p&name=n").at("id"), "acme-ai");
    EXPECT_EQ(accepted("id=&preset=Groq%E2%84%A2+Cloud&name=n").at("id"), "groq-cloud");
    // KELVIN SIGN lower-cases to an ASCII k.
    EXPECT_EQ(accepted("preset=%E2%84%AAimi").at("id"), "kimi");
}

TEST(ProviderLink, ValuesAreTrimmedAndNameIsCut) {
    auto q = accepted("preset=+p%C2%A0&region=%E3%80%80eu+&name=" + std::string(79, 'n') + "%C3%A9");
    EXPECT_EQ(q.at("preset"), "p");
    EXPECT_EQ(q.at("region"), "eu");
    EXPECT_EQ(q.at("name"), std::string(79, 'n'));  // the two-byte character does not fit
}

TEST(ProviderLink, ModelsAreNormalisedAndCapped) {
    EXPECT_EQ(accepted("preset=p&models=+a+,,b+,+,c").at("models"), "a,b,c");
    std::string many;
    for (int i = 0; i < 250; ++i) many += (i ? "," : "") + std::string("m") + std::to_string(i);
    auto models = accepted("preset=p&models=" + many).at("models");
    EXPECT_EQ(std::count(models.begin(), models.end(), ',') + 1, 200);
    EXPECT_TRUE(models.ends_with(",m199"));
}

TEST(ProviderLink, KeyOfExactlyTheLimitIsAccepted) {
    EXPECT_EQ(accepted("preset=p&key=" + std::string(4096, 'k')).at("key").size(), 4096u);
}

TEST(LocalHost, Table) {
    for (auto [host, local] : {std::pair{"localhost", true}, {"[localhost]", true}, {".local", true},
                               {"printer.local", true}, {"LOCALHOST", false}, {"x.Local", false},
                               {"10.0.0.1", true}, {"127.255.0.1", true}, {"172.16.0.1", true},
                               {"172.31.255.255", true}, {"172.32.0.1", false}, {"192.168.9.9", true},
                               {"169.254.1.1", false}, {"0.0.0.0", false}, {"8.8.8.8", false},
                               {"[::1]", true}, {"::1", true}, {"[fd00::1]", true}, {"fc00::", true},
                               {"[fe80::1]", false}, {"[::ffff:10.0.0.1]", true}, {"[::ffff:8.8.8.8]", false},
                               {"example.com", false}, {"", false}, {"010.0.0.1", false}}) {
        EXPECT_EQ(local_host(host), local) << host;
    }
}

TEST(PublicIconIp, Table) {
    for (auto [ip, pub] : {std::pair{"0.1.2.3", false}, {"10.9.9.9", false}, {"100.64.0.1", false},
                           {"100.127.255.255", false}, {"100.128.0.1", true}, {"127.0.0.1", false},
                           {"169.254.0.1", false}, {"172.16.0.1", false}, {"172.32.0.1", true},
                           {"192.168.0.1", false}, {"198.18.0.1", false}, {"198.19.255.255", false},
                           {"198.20.0.1", true}, {"224.0.0.1", false}, {"239.255.255.255", false},
                           {"240.0.0.1", true}, {"255.255.255.254", true}, {"255.255.255.255", false},
                           {"8.8.8.8", true}, {"::", false}, {"::1", false}, {"::8.8.8.8", false},
                           {"::ffff:8.8.8.8", false}, {"fc00::1", false}, {"fdff::1", false},
                           {"fe80::1", false}, {"febf::1", false}, {"fec0::1", true}, {"ff02::1", false},
                           {"64:ff9b::808:808", false}, {"64:ff9c::1", true}, {"2002::1", false},
                           {"2001:4860:4860::8888", true}, {"::1:0:0:1", true}}) {
        EXPECT_EQ(public_icon_ip(asio::ip::make_address(ip)), pub) << ip;
    }
}

} // namespace
} // namespace gw_protocol::deep_link
