// kovra-desktop hosting with "host.loopbackOnly" on and window teleport left off: every listener
// of the host (media server and gateway) is bound to 127.0.0.1 alone and a viewer still gets in;
// a viewer that asks for the window list hears that the host has window teleport switched off.
#include "host_role_fixture.h"

#include <QFile>

namespace host_role {
namespace {

// The local addresses (as /proc/net/tcp{,6} spell them) listening on `port`.
std::vector<std::string> listenersOn(uint16_t port)
{
    std::vector<std::string> out;
    for (const char* table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // header
        for (int line = 0; line < 100000 && !file.atEnd(); ++line) {
            const auto fields = file.readLine().simplified().split(' ');
            if (fields.size() < 4 || fields[3] != "0A") // LISTEN
                continue;
            const auto local = fields[1].split(':');
            if (local.size() == 2 && local[1].toUInt(nullptr, 16) == port)
                out.push_back(local[0].toStdString());
        }
    }
    return out;
}

// A host of its own: the cases of the shared host-role suite end theirs on the way.
class HostListenersTest : public HostRoleTest {};

TEST_F(HostListenersTest, EveryListenerIsOnLoopbackAloneAndAViewerStillGetsIn)
{
    waitUntilHostServes();
    const std::vector<std::string> loopbackOnly { "0100007F" }; // 127.0.0.1
    EXPECT_EQ(listenersOn(gatewayPort_), loopbackOnly) << "the gateway";
    EXPECT_EQ(listenersOn(serverPort_), loopbackOnly) << "the media server";
    joinViewer();
    ASSERT_TRUE(viewer_);
}

TEST_F(HostListenersTest, TheWindowListIsAnsweredWithTeleportSwitchedOff)
{
    joinViewer();
    ASSERT_TRUE(viewer_);
    const std::string me = identityOf(*viewer_);
    const auto refusal = [&]() -> std::optional<nlohmann::json> {
        for (const auto& m : received(*viewer_, "refused"))
            if (m.value("verb", "") == "coh.list")
                return m;
        return std::nullopt;
    };
    // The host's control channel may not be ready for the first ask.
    ASSERT_TRUE(pumpUntil(
        [&] {
            send(*viewer_, { { "t", "coh.list" } });
            return pumpUntil([&] { return refusal().has_value(); }, 2s);
        },
        30s))
        << hostOutput();
    EXPECT_EQ(refusal()->value("reason", ""), "disabled");
    EXPECT_EQ(refusal()->value("to", ""), me);
    EXPECT_TRUE(received(*viewer_, "coh.roster").empty());
}

} // namespace
} // namespace host_role
