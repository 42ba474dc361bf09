// The build stamps as the firmware's and the module's version texts use them.
#include "mc/build_info.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(BuildInfo, NoStampContainsTheFieldSeparator) {
    for (const std::string_view stamp :
         {version::git_rev(), version::git_tag(), version::git_branch(), version::compilation_timestamp()}) {
        EXPECT_EQ(stamp.find('|'), std::string_view::npos) << stamp;
    }
    EXPECT_FALSE(version::git_rev().empty());
    EXPECT_FALSE(version::git_branch().empty());
    // The tag is the empty text or a tag's name, never a placeholder.
    EXPECT_NE(version::git_tag(), "unknown");
}

TEST(BuildInfo, TheTimestampIsDateColonTimeInTwentyCharacters) {
    const std::string timestamp(version::compilation_timestamp());
    EXPECT_EQ(timestamp.size(), 20u);
    EXPECT_TRUE(std::regex_match(timestamp, std::regex("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                       "[ 123][0-9] [0-9]{4}:[0-2][0-9]:[0-5][0-9]:[0-5][0-9]")))
        << timestamp;
}

}  // namespace
