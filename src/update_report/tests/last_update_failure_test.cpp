// Every copy of the handle sees one cell; the newest record replaces the older wholly.
#include "update_report/last_update_failure.hpp"

#include <gtest/gtest.h>

TEST(LastUpdateFailure, CopiesShareOneCellAndTheNewestRecordWins) {
    update_report::LastUpdateFailure managed;
    EXPECT_EQ(managed.get(), std::nullopt);
    update_report::LastUpdateFailure writer = managed;
    writer.set(nlohmann::json{{"trigger", "provision"}, {"exit_code", 1}});
    writer.set(nlohmann::json{{"trigger", "upgrade"}});
    EXPECT_EQ(managed.get(), nlohmann::json({{"trigger", "upgrade"}}));
}
