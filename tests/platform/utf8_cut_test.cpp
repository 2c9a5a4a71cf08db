// Cutting text to a byte budget never splits a character, and the result is text a JSON writer
// takes.
#include "platform/utf8_cut.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kovra::platform {
namespace {

TEST(Utf8Cut, CutsOnCharacterBoundaries)
{
    struct Case {
        std::string text;
        std::size_t bytes;
        std::string cut;
    };
    const std::string e = "\xc3\xa9"; // é, 2 bytes
    const std::string euro = "\xe2\x82\xac"; // €, 3 bytes
    const std::string face = "\xf0\x9f\x98\x80"; // 😀, 4 bytes
    const std::vector<Case> cases {
        { "abc", 5, "abc" },
        { "abc", 3, "abc" },
        { "abc", 2, "ab" },
        { "abc", 0, "" },
        { std::string(79, 'a') + e, 80, std::string(79, 'a') },
        { std::string(79, 'a') + e, 81, std::string(79, 'a') + e },
        { "a" + euro, 2, "a" },
        { "a" + euro, 3, "a" },
        { "a" + euro, 4, "a" + euro },
        { face + "b", 1, "" },
        { face + "b", 3, "" },
        { face + "b", 4, face },
        { e + e + e, 5, e + e },
    };
    for (const auto& c : cases) {
        const std::string cut = cutUtf8(c.text, c.bytes);
        EXPECT_EQ(cut, c.cut) << c.text << " / " << c.bytes;
        EXPECT_NO_THROW((void)nlohmann::json(cut).dump()) << c.text << " / " << c.bytes;
    }
}

} // namespace
} // namespace kovra::platform
