#include "parlane/support/value_helpers.h"

#include <gtest/gtest.h>

using namespace parlane;

TEST(ValueHelpersTest, ConnectUrlChecks)
{
    const struct {
        const char* url;
        bool validForConnect;
        bool secure;
    } cases[] = {
        { "ws://h", true, false },
        { "wss://h:7880/rtc", true, true },
        { "http://h", true, false },
        { "https://h", true, true },
        { "wss:///rtc", false, true },
        // Schemes are case-insensitive: an upper-case secure URL stays secure (no token in clear).
        { "WSS://h", true, true },
        { "HTTP://h", true, false },
        { "ftp://h", false, false },
        { "h:7880", false, false },
        { "", false, false },
    };
    for (const auto& c : cases) {
        const QUrl url(QString::fromUtf8(c.url));
        EXPECT_EQ(isValidForConnect(url), c.validForConnect) << c.url;
        EXPECT_EQ(isSecure(url), c.secure) << c.url;
    }
}

TEST(ValueHelpersTest, RegionManagerKey)
{
    const struct {
        const char* url;
        const char* expected;
    } cases[] = {
        { "wss://user:pass@h.example/project/rtc?access_token=x#frag", "wss://h.example/project/" },
        { "https://h/validate", "https://h/" },
        { "https://h", "https://h/" },
        { "https://h:8443/a/b/", "https://h:8443/a/b/" },
        { "wss://h//a//rtc/", "wss://h/a/" },
        { "wss://h/rtc/x", "wss://h/rtc/x/" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(regionManagerKey(QUrl(QString::fromUtf8(c.url))).toString().toStdString(), c.expected)
            << c.url;
    }
}

TEST(ValueHelpersTest, TextMeasures)
{
    EXPECT_EQ(byteLength("é"), 2U);
    EXPECT_EQ(byteLength(""), 0U);
    EXPECT_EQ(byteLength("abc"), 3U);
    const struct {
        const char* path;
        std::optional<std::string> expected;
    } cases[] = {
        { "report.final.pdf", "pdf" },
        { "README", std::nullopt },
        { "/tmp/dir.d/file", std::nullopt },
        { "/tmp/archive.tar.gz", "gz" },
        { "photo.JPG/", "JPG" },
        { ".profile", std::nullopt },
        { "name.", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathExtension(c.path), c.expected) << c.path;
    }
}

TEST(ValueHelpersTest, RoundsHalvesAwayFromZero)
{
    const struct {
        double value;
        int places;
        double expected;
    } cases[] = {
        { 0.125, 2, 0.13 },
        { 2.5, 0, 3.0 },
        { -1.5, 0, -2.0 },
        { 1.005, 2, 1.0 },
        { 3.14159, 3, 3.142 },
        { 1234.5, -2, 1200.0 },
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(rounded(c.value, c.places), c.expected) << c.value << " to " << c.places;
    }
}
