// Where remote help asks: "KOVRA_AUTH_BASE" over the setting, https only unless the test setting
// allows plain http, never an address without a host.
#include "app/agent/assist_run.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(AssistBase, TheEnvironmentWinsAndOnlyHttpsIsUsedOutsideTests)
{
    struct Case {
        std::optional<std::string> env;
        std::string setting;
        bool plain;
        std::optional<std::string> base;
    };
    const std::string origin = "https://assist.example.test";
    const Case cases[] = {
        { std::nullopt, origin + "/", false, origin },
        { std::string(), origin, false, origin },
        { std::string("https://other.test//"), origin, false, std::string("https://other.test") },
        { std::string("http://127.0.0.1:9"), origin, false, std::nullopt },
        { std::string("http://127.0.0.1:9"), origin, true, std::string("http://127.0.0.1:9") },
        { std::string("ftp://x.test"), origin, true, std::nullopt },
        { std::string("https://"), origin, false, std::nullopt },
        { std::nullopt, "assist.example.test", false, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(assistBase(c.env, c.setting, c.plain), c.base) << c.env.value_or("-") << " " << c.setting;
}

} // namespace
} // namespace kovra
