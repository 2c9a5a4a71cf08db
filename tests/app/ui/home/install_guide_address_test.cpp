// The install guide's pairing code follows the address this computer publishes: when its LAN
// address changes the code is made again, so a phone scanning it reaches the media server where
// it now listens.
#include "app/host/host_controller.h"
#include "app/services/qr_code.h"
#include "app/shell/theme_store.h"
#include "app/ui/home/host_band.h"
#include "platform/defaults.h"
#include "platform/process_runner.h"
#include "platform/sim/sim_permissions.h"
#include "support/temp_home.h"

#include <QLabel>
#include <gtest/gtest.h>

namespace {

using namespace kovra;
using namespace kovra::ui::home;

struct GuideHost {
    explicit GuideHost(bool loopbackOnly)
    {
        services.log = [](const std::string&) {};
        services.quitLog = services.log;
        services.permissions = std::make_shared<platform::SimPermissions>();
        services.deviceId = "0123456789ab";
        services.serverDirectory = root / "bin";
        services.environment = platform::currentEnvironment();
        services.loopbackOnly = loopbackOnly;
    }
    kovra::test::TempHome home;
    std::filesystem::path root { home.path().toStdString() };
    platform::Defaults defaults { root / "config" / "KovraDesktop.ini" };
    HostController::Services services { defaults };
};

// On loopback alone a phone reaches nothing: the guide offers no code pointing at 127.0.0.1.
TEST(InstallGuideAddress, LoopbackOnlyOffersNoPhoneCode)
{
    for (const bool loopbackOnly : { false, true }) {
        SCOPED_TRACE(loopbackOnly);
        GuideHost g(loopbackOnly);
        HostController host(g.services);
        ThemeStore theme { g.defaults };
        HostInstallGuide guide(host, theme, {});
        EXPECT_EQ(guide.findChild<QLabel*>(QStringLiteral("guideQr"))->isHidden(), loopbackOnly);
        EXPECT_EQ(guide.qrText().isEmpty(), loopbackOnly);
    }
}

TEST(InstallGuideAddress, ANewLanAddressMakesTheCodeAgain)
{
    kovra::test::TempHome home;
    const std::filesystem::path root { home.path().toStdString() };
    platform::Defaults defaults { root / "config" / "KovraDesktop.ini" };
    HostController::Services services { defaults };
    services.log = [](const std::string&) {};
    services.quitLog = services.log;
    services.permissions = std::make_shared<platform::SimPermissions>();
    services.deviceId = "0123456789ab";
    services.serverDirectory = root / "bin";
    services.environment = platform::currentEnvironment();
    HostController host(services);
    ThemeStore theme { defaults };
    HostInstallGuide guide(host, theme, { .lanSecret = [] { return std::string("s3cret"); } });
    const auto link = [&] { return QR::connectURL(host.phoneURL(), host.room(), "kovrakey", "s3cret"); };

    for (const char* address : { "192.168.1.20", "10.0.0.7" }) {
        SCOPED_TRACE(address);
        const QImage before = guide.findChild<QLabel*>(QStringLiteral("guideQr"))->pixmap().toImage();
        host.setLanIP(std::string(address));
        EXPECT_NE(host.phoneURL().find(address), std::string::npos);
        EXPECT_EQ(guide.qrText(), link());
        EXPECT_NE(guide.findChild<QLabel*>(QStringLiteral("guideQr"))->pixmap().toImage(), before);
    }
}

} // namespace
