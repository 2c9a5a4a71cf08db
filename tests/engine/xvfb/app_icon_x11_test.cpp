// A window picker's ask for the icon of an older X program with no desktop entry (xmessage names
// no _NET_WM_PID either): the host answers with the icon its window carries.
#include "engine/control/app_catalog.h"
#include "engine/control/app_lists.h"
#include "support/async_wait.h"
#include "support/xvfb_test_main.h"

#include <QBuffer>
#include <QImageReader>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

namespace kovra {
namespace {

TEST(AppIconX11, AProgramWithoutADesktopEntryIsAnsweredWithItsWindowsIcon)
{
    if (!test::onXvfbDisplay() || QStandardPaths::findExecutable("xmessage").isEmpty())
        GTEST_SKIP() << "needs the private X display and xmessage (x11-utils)";
    QProcess xmessage;
    xmessage.start("xmessage", { "-name", "kovraiconprobe", "-geometry", "200x80+10+10", "Saved." });
    ASSERT_TRUE(xmessage.waitForStarted(5000));
    auto workspace = platform::makeWorkspace(platform::WorkspaceBackend::x11);
    ASSERT_TRUE(workspace);
    std::optional<platform::WorkspaceApp> app;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            for (const auto& a : workspace->runningApplications())
                if (a.processId == int32_t(xmessage.processId()))
                    app = a;
            return app.has_value();
        },
        std::chrono::seconds(15)))
        << "xmessage is not among the running applications";
    ASSERT_TRUE(app->name);
    // Two sizes, a 2x2 red one and a 48x48 blue one, as a toolkit sets them.
    std::optional<uint32_t> window;
    for (const auto& w : workspace->onScreenWindows())
        if (w.owningApplication && w.owningApplication->processId == int32_t(xmessage.processId()))
            window = w.windowId;
    ASSERT_TRUE(window) << "xmessage's window is not on screen";
    std::vector<uint32_t> property { 2, 2, 0xffff0000u, 0xffff0000u, 0xffff0000u, 0xffff0000u, 48, 48 };
    property.insert(property.end(), 48 * 48, 0xff0000ffu);
    {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c));
        const char name[] = "_NET_WM_ICON";
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
        ASSERT_TRUE(atom);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, *window, atom->atom, XCB_ATOM_CARDINAL, 32,
            uint32_t(property.size()), property.data());
        free(atom);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // the change is in
        xcb_disconnect(c);
    }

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
    test::await(responder.sendIcons({ *app->name, "Nothing here" }));
    ASSERT_EQ(sent->size(), 1u) << (lines->empty() ? std::string() : lines->back());
    EXPECT_EQ((*sent)[0]["t"], "installedApp");
    EXPECT_EQ((*sent)[0]["name"], *app->name);
    QByteArray png = QByteArray::fromBase64((*sent)[0]["icon"].get<std::string>().c_str());
    QBuffer buffer(&png);
    QImageReader reader(&buffer);
    const QImage icon = reader.read();
    ASSERT_FALSE(icon.isNull()) << "the answer holds no picture";
    EXPECT_EQ(QColor(icon.pixel(icon.width() / 2, icon.height() / 2)), QColor(0, 0, 255))
        << "not the window's larger icon";
    EXPECT_EQ(lines->back(),
        "[lan] appIcon: asked 2, sent 1, 1 neither in this computer's catalog nor running with an icon");
    xmessage.kill();
    xmessage.waitForFinished(5000);
}

} // namespace
} // namespace kovra
