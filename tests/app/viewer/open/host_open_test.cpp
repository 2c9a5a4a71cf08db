// What "--open" accepts: literal IPv4 addresses only (they become the LAN rung's probe targets and
// token URL), a pairing code kept to the pairing alphabet, or a device id.
#include "app/viewer/open/host_opener.h"

#include <gtest/gtest.h>

namespace {

using kovra::viewer::HostOpen::Target;
using kovra::viewer::HostOpen::targetFromArguments;

TEST(HostOpenArguments, ReadsTheHostAndHowToGetIn)
{
    struct Case {
        QStringList arguments;
        std::optional<Target> wanted; // none: refused
    };
    const std::vector<Case> cases {
        { { "--open", "192.168.1.20", "--pair-code", "k7m-2px" },
            Target { { "192.168.1.20" }, "K7M2PX", {} } },
        { { "--device", "abc123", "--open", "10.0.0.2,127.0.0.1" },
            Target { { "10.0.0.2", "127.0.0.1" }, {}, "abc123" } },
        // Names (kept in lower case for the lookup) and IPv6, bracketed or not, in their usual form.
        { { "--open", "Studio.Local", "--pair-code", "K7M2PX" },
            Target { { "studio.local" }, "K7M2PX", {} } },
        { { "--open", "::1", "--pair-code", "K7M2PX" }, Target { { "::1" }, "K7M2PX", {} } },
        { { "--open", "[fe80:0::1],localhost,10.0.0.2", "--device", "abc123" },
            Target { { "fe80::1", "localhost", "10.0.0.2" }, {}, "abc123" } },
        { { "--open", "mac-mini.", "--device", "abc123" }, Target { { "mac-mini." }, {}, "abc123" } },
        { { "--open", "127.0.0.1/../x", "--pair-code", "K7M2PX" }, std::nullopt },
        { { "--open", "300.1.1.1", "--pair-code", "K7M2PX" }, std::nullopt }, // a mistyped address is no name
        { { "--open", "my host", "--pair-code", "K7M2PX" }, std::nullopt },
        { { "--open", "-studio.lan", "--pair-code", "K7M2PX" }, std::nullopt },
        { { "--open", "http://studio.lan", "--pair-code", "K7M2PX" }, std::nullopt },
        { { "--open", "--pair-code", "K7M2PX" }, std::nullopt },
        { { "--open" }, std::nullopt },
        { { "--open", "127.0.0.1" }, std::nullopt }, // neither a code nor a device
        { { "--open", "127.0.0.1", "--pair-code", "K7M" }, std::nullopt },
        { { "--open", "127.0.0.1", "--device", "--pair-code" }, std::nullopt },
    };
    for (const Case& c : cases) {
        const auto got = targetFromArguments(c.arguments);
        if (c.wanted) {
            ASSERT_TRUE(std::holds_alternative<Target>(got)) << c.arguments.join(' ').toStdString();
            EXPECT_EQ(std::get<Target>(got), *c.wanted) << c.arguments.join(' ').toStdString();
        } else {
            EXPECT_TRUE(std::holds_alternative<std::string>(got)) << c.arguments.join(' ').toStdString();
        }
    }
}

} // namespace
