// The curtain's words for a participant and its up and down lines.
#include "engine/displays/curtain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra {
namespace {

TEST(Curtain, HumanizeNamesTheDeviceKindOrTheIdentitysWords)
{
    const std::vector<std::pair<std::string, std::string>> cases {
        { "   \t ", "Someone" },
        { "iPad-7F3A", "An iPhone or iPad" },
        { "ios-viewer-1a2b", "An iPhone or iPad" },
        { "mac-viewer-x", "Another computer" },
        { "PC-Office", "A Windows PC" },
        { "web-viewer-9", "A web browser" },
        { "jane-macbook-1a2b3c4d-x", "jane macbook" },
        { "deadbeef-laptop", "Someone" },
        { "abc-def", "abc def" },
        { " lan-viewer-ab12 ", "lan viewer" },
    };
    for (const auto& [identity, words] : cases)
        EXPECT_EQ(Curtain::humanize(identity), words) << "'" << identity << "'";
}

TEST(Curtain, RaisingAndDroppingLogOncePerChange)
{
    Curtain curtain;
    std::vector<std::string> lines, shown;
    int hidden = 0;
    curtain.setLog([&](const std::string& line) { lines.push_back(line); });
    curtain.setPresenter({ [&](const std::string& name) {
                              shown.push_back(name);
                              return 2;
                          },
        [&] { ++hidden; } });
    curtain.drop("nothing is up");
    curtain.setOperatorName("Jane");
    curtain.raise();
    curtain.raise(); // built afresh, not logged again
    EXPECT_TRUE(curtain.isUp());
    curtain.drop("the session ended");
    curtain.drop("the session ended");
    EXPECT_FALSE(curtain.isUp());
    EXPECT_EQ(shown, (std::vector<std::string> { "Jane", "Jane" }));
    EXPECT_EQ(hidden, 1);
    EXPECT_EQ(lines,
        (std::vector<std::string> { "[curtain] up on 2 screen(s); local escape is Ctrl+Alt+Shift+C",
            "[curtain] down: the session ended" }));
}

} // namespace
} // namespace kovra
