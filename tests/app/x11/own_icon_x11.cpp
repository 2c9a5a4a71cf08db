// The real kovra-desktop's windows on the test's Xvfb carry the program's own icon: a window picker
// asking this host for the icon of its running kovra-desktop is answered with it, not left to a letter.
#include "desktop_child.h"
#include "engine/control/app_catalog.h"
#include "engine/control/app_lists.h"
#include "kovra_build_paths.h"
#include "platform/paths.h"
#include "platform/workspace.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "support/xvfb_test_main.h"
#include "x11/tray_support.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <gtest/gtest.h>

#include <cstdlib>

namespace kovra {
namespace {

using namespace std::chrono_literals;

TEST(OwnIconX11, TheProgramsWindowsCarryItsOwnIcon)
{
    test::TrayHost wm;
    if (!wm.why().isEmpty())
        GTEST_SKIP() << "needs Xvfb, openbox and trayer: " << wm.why().toStdString();
    test::TempHome home;
    // Nothing hosts or leaves this machine: no auto-start, the services on a closed loopback port.
    const QString settings = QString::fromStdString(platform::Paths::config().string());
    QDir().mkpath(settings);
    QFile ini(settings + "/KovraDesktop.ini");
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[General]\nautostart2=false\ncloud.pairingBase=http://127.0.0.1:1\ncloud.accountBase=http://"
              "127.0.0.1:1\ncloud.allowPlainForTests=true\ncloud.defaultRelayUrl=\n");
    ini.close();
    // A person's own launch, which opens the home window; no icon theme names the program, so the
    // icon can only come from its own copy.
    test::DesktopChild app(home.path(),
        { { "KOVRA_SIM_KEYCHAIN", "ok" }, { "KOVRA_LAUNCH_QUIET", "" },
            { "XDG_DATA_DIRS", home.path() + "/no-data" } });
    ASSERT_TRUE(app.started());
    auto workspace = platform::makeWorkspace(platform::WorkspaceBackend::x11);
    ASSERT_TRUE(workspace);
    const auto pid = int32_t(app.processId());
    std::optional<platform::WorkspaceApp> own;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            for (const auto& a : workspace->runningApplications())
                if (a.processId == pid && a.regular)
                    own = a;
            return own.has_value();
        },
        30s))
        << "no window of kovra-desktop came up\n"
        << app.log();
    ASSERT_TRUE(own->name);

    // The picker on the other side asks by the name its roster gave, as for any program.
    auto catalog = std::make_shared<InstalledAppCatalog>(
        [](const AppCatalogItem&, double) { return std::optional<QByteArray>(); });
    auto sent = std::make_shared<std::vector<nlohmann::json>>();
    auto lines = std::make_shared<std::vector<std::string>>();
    ResponderLink link;
    link.legName = "lan";
    link.log = [lines](const std::string& line) { lines->push_back(line); };
    link.publish = [sent](QByteArray bytes, std::vector<std::string>) -> QCoro::Task<bool> {
        sent->push_back(nlohmann::json::parse(bytes.toStdString()));
        co_return true;
    };
    AppListResponder responder(link, catalog, workspace);
    test::await(responder.sendIcons({ *own->name }));
    ASSERT_EQ(sent->size(), 1u) << "no icon for " << *own->name << ": "
                                << (lines->empty() ? std::string() : lines->back());
    QByteArray png = QByteArray::fromBase64((*sent)[0]["icon"].get<std::string>().c_str());
    QBuffer buffer(&png);
    QImageReader reader(&buffer);
    const QImage shown = reader.read();
    ASSERT_FALSE(shown.isNull()) << "the answer holds no picture";

    // The program's icon drawn at the answer's size: the same picture, pixel for pixel but for smoothing.
    const QSize size = shown.size();
    const QImage expected
        = QIcon(QStringLiteral(KOVRA_SOURCE_SHARE_DIR "/../icons/hicolor/scalable/apps/kovra-desktop.svg"))
              .pixmap(size)
              .toImage()
              .convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(expected.size(), size);
    const QImage got = shown.convertToFormat(QImage::Format_ARGB32);
    long differ = 0, inked = 0;
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            const QColor a = got.pixelColor(x, y), b = expected.pixelColor(x, y);
            inked += b.alpha() > 128;
            differ += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green())
                    + std::abs(a.blue() - b.blue()) + std::abs(a.alpha() - b.alpha())
                > 64;
        }
    const long all = long(size.width()) * size.height();
    EXPECT_GT(inked, all / 4) << "the program's icon draws something";
    EXPECT_LT(differ, all / 50) << differ << " of " << all << " pixels differ from the program's icon";
}

} // namespace
} // namespace kovra
