// sh_quote: single quotes, embedded quotes, the expandable home prefix and what is not one.
#include "provision/quote.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ShQuote, QuotesEveryWordAndKeepsOnlyALeadingHomeSlashExpandable) {
    struct Case {
        std::string word;
        std::string quoted;
    } cases[] = {
        {"", "''"},
        {"plain", "'plain'"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"$HOME/", "\"$HOME\"/''"},
        {"$HOME/.local/share/kestrafin", "\"$HOME\"/'.local/share/kestrafin'"},
        {"$HOME", "'$HOME'"},
        {"$HOMEDIR/x", "'$HOMEDIR/x'"},
        {"${HOME}/x", "'${HOME}/x'"},
        {"/opt/$(reboot)`id`", "'/opt/$(reboot)`id`'"},
    };
    for (const auto& c : cases) EXPECT_EQ(provision::sh_quote(c.word), c.quoted) << c.word;
}

} // namespace
