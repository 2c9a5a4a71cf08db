// Whether the desktop's VNC viewer is in front: the rule on a window's WM_CLASS and process and on
// the "vnc://" handler mimeapps.list names, and the live read of the window openbox made active.
#include "platform/vnc_viewer_front.h"
#include "platform/vnc_viewer_rules.h"
#include "support/temp_home.h"
#include "support/window_manager.h"
#include "support/xvfb_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <gtest/gtest.h>

#include <cstdlib>
#include <xcb/xcb.h>

namespace {

using kovra::platform::DesktopEntry;
using kovra::platform::GrabCandidate;

TEST(VncViewerRules, KnownViewersAndTheVncHandlerCountOthersDoNot)
{
    DesktopEntry handler { "org.example.Seer", "Seer", "/usr/share/applications/org.example.Seer.desktop",
        "/opt/seer/bin/seer-vnc-client-program --url %u", "seer", "SeerWindow" };
    DesktopEntry bare = handler;
    bare.startupWMClass.clear();
    struct Case {
        GrabCandidate window;
        std::optional<DesktopEntry> handler;
        bool viewer;
    };
    const Case cases[] = {
        { { "vncviewer", "Vncviewer", "vncviewer" }, std::nullopt, true }, // TigerVNC
        { { "", "TigerVNC Viewer", "" }, std::nullopt, true },
        { { "xtightvncviewer", "XTightVNCViewer", "" }, std::nullopt, true },
        { { "vinagre", "Vinagre", "vinagre" }, std::nullopt, true },
        { { "org.remmina.Remmina", "org.remmina.Remmina", "remmina" }, std::nullopt, true },
        { { "", "", "remmina" }, std::nullopt, true }, // by its process only
        { { "krdc", "krdc", "krdc" }, std::nullopt, true },
        { { "xterm", "XTerm", "xterm" }, std::nullopt, false },
        { { "vncviewer-notes", "Notes", "notes" }, std::nullopt, false }, // a name only begins so
        { {}, std::nullopt, false },
        // The handler: by its StartupWMClass, its desktop id, its program's file name, or the
        // process name /proc cuts to 15 characters.
        { { "x", "SeerWindow", "x" }, handler, true },
        { { "x", "org.example.seer", "x" }, bare, true },
        { { "seer-vnc-client-program", "Seer", "" }, bare, true },
        { { "", "", "seer-vnc-client" }, bare, true },
        { { "", "", "seer-vnc-client-other" }, bare, false },
        { { "xterm", "XTerm", "xterm" }, handler, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(kovra::platform::isVncViewerWindow(c.window, c.handler), c.viewer)
            << c.window.instance << " / " << c.window.windowClass << " / " << c.window.process;

    EXPECT_EQ(kovra::platform::vncHandlerId(
                  "[Default Applications]\n"
                  "text/html=firefox.desktop\n"
                  "x-scheme-handler/vnc = org.remmina.Remmina.desktop;vinagre.desktop;\n"),
        std::optional<std::string>("org.remmina.Remmina"));
    EXPECT_EQ(kovra::platform::vncHandlerId("[Added Associations]\nx-scheme-handler/vnc=vinagre.desktop;\n"),
        std::nullopt)
        << "an added association is no default";
    EXPECT_EQ(kovra::platform::vncHandlerId("# x-scheme-handler/vnc=a.desktop\n[Default Applications]\n"
                                            "x-scheme-handler/vnc=;\nx-scheme-handler/vncs=b.desktop\n"),
        std::nullopt);
    EXPECT_EQ(kovra::platform::vncHandlerId(""), std::nullopt);
}

template <typename Condition> bool within(int ms, Condition condition)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (condition())
            return true;
        QThread::msleep(10);
    }
    return condition();
}

void writeFile(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// Openbox on its own Xvfb gives each newly mapped window the focus, as a person's desktop does.
TEST(VncViewerFront, TheWindowTheWindowManagerMadeActiveIsJudged)
{
    if (QStandardPaths::findExecutable("openbox").isEmpty()
        || QStandardPaths::findExecutable("Xvfb").isEmpty())
        GTEST_SKIP() << "needs openbox and Xvfb";
    kovra::test::TempHome home;
    kovra::test::XvfbServer xvfb { 640, 480 };
    ASSERT_TRUE(xvfb.ok());
    const std::string display = xvfb.display();
    // One watcher for the whole case, as a session keeps one: its kept connection and its read of
    // the handler must follow each change.
    kovra::platform::VncViewerFront front(display);
    EXPECT_FALSE(front.inFront()) << "no window manager says what is active";
    QProcess wm;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    wm.setProcessEnvironment(env);
    wm.start(QStandardPaths::findExecutable("openbox"), {});
    ASSERT_TRUE(wm.waitForStarted(5000));
    ASSERT_TRUE(kovra::test::waitForWindowManager(display));

    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const auto show = [&](const std::string& wmClass) {
        const xcb_window_t id = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, 40, 40, 200, 150, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
            uint32_t(wmClass.size()), wmClass.data());
        xcb_map_window(c, id);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        return id;
    };
    show(std::string("vncviewer\0Vncviewer\0", 20));
    EXPECT_TRUE(within(5000, [&] { return front.inFront(); }))
        << "TigerVNC's viewer in front";
    show(std::string("xterm\0XTerm\0", 12));
    EXPECT_TRUE(within(5000, [&] { return !front.inFront(); }))
        << "a terminal took the front";

    // A viewer known only as the desktop's "vnc://" handler.
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    writeFile(
        config + "/mimeapps.list", "[Default Applications]\nx-scheme-handler/vnc=org.example.Seer.desktop\n");
    writeFile(data + "/applications/org.example.Seer.desktop",
        "[Desktop Entry]\nType=Application\nName=Seer\nExec=seer %u\nStartupWMClass=SeerWindow\n");
    ASSERT_TRUE(kovra::platform::vncHandlerEntry());
    EXPECT_EQ(kovra::platform::vncHandlerEntry()->desktopId, "org.example.Seer");
    show(std::string("seer\0SeerWindow\0", 16));
    EXPECT_TRUE(within(5000, [&] { return front.inFront(); }))
        << "the handler's window in front";
    QFile::remove(config + "/mimeapps.list");
    EXPECT_FALSE(front.inFront()) << "no longer the handler";

    xcb_disconnect(c);
    wm.terminate();
    wm.waitForFinished(3000);
}

} // namespace
