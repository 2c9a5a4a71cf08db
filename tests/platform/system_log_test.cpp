#include "platform/system_log.h"

#include <gtest/gtest.h>

using kovra::platform::escapeLogText;
using kovra::platform::SystemLog;
using kovra::platform::SystemLogLevel;

TEST(SystemLogTest, EscapesEveryCharacterThatCouldBreakOrForgeALine)
{
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        { "", "" },
        { "plain text, with 'quotes' and \\ backslash", "plain text, with 'quotes' and \\ backslash" },
        { "id\n2025-03-01T14:05:09Z [kovra-host] viewer joined: mallory",
            "id\\n2025-03-01T14:05:09Z [kovra-host] viewer joined: mallory" },
        { "a\r\tb", "a\\r\\tb" },
        { std::string("nul\0byte", 8), "nul\\x00byte" },
        { "\x1b[2Jclear", "\\x1b[2Jclear" },
        { "del\x7f", "del\\x7f" },
        { "next\xc2\x85line", "next\\u0085line" }, // NEL
        { "csi\xc2\x9b", "csi\\u009b" },
        { "ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029" },
        { "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x96\xa5",
            "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x96\xa5" }, // printable UTF-8
        { "\xc2", "\xc2" }, // a truncated sequence passes unchanged
        { "bad\xff\xfe", "bad\xff\xfe" },
    };
    for (const auto& row : cases) {
        const std::string escaped = escapeLogText(row.text);
        EXPECT_EQ(escaped, row.expected) << row.expected;
        EXPECT_EQ(escaped.find('\n'), std::string::npos);
    }
}

TEST(SystemLogTest, RecordsCarryTheJournalPriorityOnlyForTheJournal)
{
    EXPECT_EQ(SystemLog::record(SystemLogLevel::error, "disk\nfull", true), "<3>disk\\nfull\n");
    EXPECT_EQ(SystemLog::record(SystemLogLevel::debug, "x", true), "<7>x\n");
    EXPECT_EQ(SystemLog::record(SystemLogLevel::info, "x", true), "<6>x\n");
    EXPECT_EQ(SystemLog::record(SystemLogLevel::notice, "x", true), "<5>x\n");
    EXPECT_EQ(SystemLog::record(SystemLogLevel::error, "disk full", false), "disk full\n");
}

TEST(SystemLogTest, TheCableOffersKeyIsRedactedFromEveryLine)
{
    const std::string key(64, 'a');
    const struct {
        std::string in, out;
    } cases[] = {
        { R"({"t":"cableDisplay","key":")" + key + R"(","port":5})",
            R"({"t":"cableDisplay","key":"<redacted>","port":5})" },
        { R"(["key": ")" + key + R"("])", R"(["key": "<redacted>"])" },
        { R"(payload {\"key\":\")" + key + R"(\"})", R"(payload {\"key\":\"<redacted>\"})" },
        { R"({"t":"key","key":"a"})", R"({"t":"key","key":"a"})" }, // an ordinary key press
        { R"({"key":")" + key + R"(0"})", R"({"key":")" + key + R"(0"})" }, // 65 digits: not a secret
        { "keyboard", "keyboard" },
    };
    for (const auto& k : cases)
        EXPECT_EQ(kovra::platform::redactSecrets(k.in), k.out) << k.in;
}

TEST(SystemLogTest, EscapingRedactsFirst)
{
    const std::string line = R"(cableDisplay offer {"key":")" + std::string(64, 'b') + "\"}\n";
    EXPECT_EQ(kovra::platform::escapeLogText(line), R"(cableDisplay offer {"key":"<redacted>"}\n)");
}
