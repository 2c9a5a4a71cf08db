// What the screen checks read: the other desktop's words in a text, and the texts a person would
// see cut (a field's placeholder, a painted segment title, a character no font has, a menu's
// shortcut in Qt's own key names).
#include "app/settings/chrome/brand_segments.h"
#include "app/shell/platform_text_filter.h"
#include "app/shell/platform_words.h"
#include "app/shell/shown_texts.h"
#include "app/shell/theme_store.h"
#include "support/temp_home.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(ShownTexts, NamesTheOtherDesktopsWordsButNotThisKeyboardsKeys)
{
    struct Case {
        const char* text;
        QStringList words;
    };
    const Case cases[] = {
        { "Offer Apple Screen Sharing as an option", { "Apple" } },
        { "Tabs keep every machine in one window; own windows give each its own Space.", { "Space" } },
        { "Needs Apple's Sidecar, which this computer does not offer.", { "Apple", "Sidecar" } },
        { "Stream quality, frame rate, and an iPad on its cable.", { "iPad" } },
        { "The globe key and your dictation tool's own shortcuts follow the choice above.", { "globe key" } },
        { "Control is 262144, Option 524288, Shift 131072, Command 1048576", { "Option", "Command" } },
        { "Everything except the Space swipes", { "Space" } },
        { "Every key goes to Studio, Mission Control and Super+Tab included.", { "Mission Control" } },
        { "Change these any time, or in Settings\u00a0\u203a\u00a0Privacy\u00a0&\u00a0Security.",
            { "Privacy & Security" } },
        { "Enter Full Screen\tMeta+Ctrl+F", { "Meta" } },
        { "Settings\u2026\tMeta+,", { "Meta" } },
        { "Ribbon: Tarnwell", { "Tarnwell" } },
        { "Kovra cannot see system shortcuts until Accessibility is granted", { "Accessibility" } },
        { "gesturetap: tapCreate failed (Accessibility?)", { "Accessibility" } },
        { "Allow Screen Recording for Kovra", { "Screen Recording" } },
        { "prompt: Input Monitoring reads off", { "Input Monitoring" } },
        { "One-time approval: allow it under System Settings \u25b8 Login Items \u25b8 Allow in the "
          "Background",
            { "System Settings", "Login Items" } },
        { "the first key at the computer reached the cover; secure input on", { "secure input" } },
        { "hoststate: Secure Input off", { "secure input" } },
        { "systemkeytap: capturing at the HID point (Immersive)", { "HID point" } },
        { "the desktop keyring refused a write (status -25291)", { "keychain status" } },
        { "/Applications/My App.app may ask; so may Helper.app/Contents/",
            { "Applications", ".app bundle" } },
        { "writes x.plist for launchd", { "plist", "launchd" } },
        { "capture: SCK emitted 1.5/s; SCStream stopped; ScreenCaptureKit refused under XCTest",
            { "ScreenCaptureKit", "SCK", "SC class", "XCTest" } },
        { "VideoToolbox refused the frame; VTCreate -12902; kovraenc vtMs p=3.1",
            { "VideoToolbox", "VT call" } },
        { "NSWorkspace.didWakeNotification; CGEvent could not be created by CoreGraphics",
            { "NS class", "CG call", "CoreGraphics" } },
        { "AVFoundation and IOKit ask TCC", { "AVFoundation", "IOKit", "TCC" } },
        { "crop applied: FULL (updateConfiguration 0ms)", { "capture and window calls" } },
        { "tabguard: 'Home' settled tabbingMode=2 tabbingIdentifier='x' moveToActiveSpace=true",
            { "capture and window calls" } },
        { "Room.connect Connected to Room(sid: Optional(RM_tWFGOrydM1Se), name: kovra-5ef4)",
            { "Optional(" } },
        { "captureState is not .stopped, capturer must be stopped before deinit.", { "deinit", ".case" } },
        { "reconnectMode should not be .none; Reconnect mode: .full; render mode (.auto/.metal)",
            { ".case" } },
        { "Received Zadivur_SignalResponse(join(server_info { }))", { "protobuf type name" } },
        { "RTCVideoFrame.buffer is not a known type; RTCRtpEncodingParameters(rid: none); RTCCVPixelBuffer",
            { "RTC class" } },
        { "parlane.sdk[VideoView] <Warning> VideoView.operator() No track: nothing to lay out",
            { "operator()" } },
        { "MacOSScreenCapturer.startCapture; from macos_screen_capturer.cpp; Mac OS X", { "Mac", "macOS" } },
        { "kovraraw id=IT-1 jbufTarget=nil pktRecv=nil; Participant is nil", { "nil" } },
        { "display keepalive: stopped (no viewer), user-activity assertion released", { "power assertion" } },
        { "a power assertion keeps the Mac awake", { "Mac", "power assertion" } },
        // This keyboard's keys and plain words stay.
        { "Enter Full Screen\tCtrl+Super+F", {} },
        { "Ctrl+Space and the Space key stay here; a space bar too.", {} },
        { "Run it from the Command line with an option or two.", {} },
        { "Every key goes to Studio, Super+Tab included.", {} },
        { "Find a device  (Super+K)", {} },
        { "Apples and pineapples", {} },
        { "Nile, vanilla, nill and NIL stay; pktRecv=none", {} },
        { "~/.config/kovra and ~/.cache/x, a .png item, kovra.log, .desktop and .service files, v1.2.3, "
          "e.g. this, ./configure, 0.5 s, ...done, Format(fps: 5.0...30.0), id-1.auto; state: none -> full",
            {} },
        { "zadivur::SignalResponse, signal response join(...), KOVRA_SHOWN_TEXTS, XDG_CONFIG_HOME, "
          "g_hash_table_foreach, GST_DEBUG",
            {} },
        { "RTCP walk, RTCP packets, RTCPFB, GstWebRTCBin, webrtcbin, WebRTC, RTC.start, "
          "RtpEncodingParameters(rid: none)",
            {} },
        { "the operator and its operators; VideoView No track: nothing to lay out; macosx, kovramymac, "
          "emacs os",
            {} },
        { "Optional: a pair link; optional(s) below; g_hash_table_foreach: assertion 'v' failed", {} },
        { "Launch at login: the login item is on; secureInput=true; no input monitoring here", {} },
        { "Accessibility: GNOME's settings pane. The accessibility bus answers.", {} },
        { "Opens kovradesktop.app/download; a frame 25300 px wide at -2529.5", {} },
        { "Switch to VT 2 (a VT100 in VTE); impl=KovraHEVC(420/8bit) over SCSI", {} },
        { "pipe: sent 172kbps, encoder KovraVideoToolboxHEVC 4:4:4 8-bit", { "VideoToolbox" } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(foreignWords(QString::fromUtf8(c.text)), c.words) << c.text;
}

// A window a test shows and paints, as the screen would.
void paintAsShown(QWidget& window)
{
    window.show();
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
        (void)window.grab();
    }
}

std::optional<ShownText> shownWith(const QWidget& root, const QString& text)
{
    for (const ShownText& shown : shownTexts(&root))
        if (shown.text == text)
            return shown;
    return std::nullopt;
}

TEST(ShownTexts, APlaceholderWiderThanItsFieldIsCut)
{
    const QString placeholder = QStringLiteral("Your name (they'll see who's asking)");
    struct Case {
        int width;
        bool cut;
    };
    for (const Case c : { Case { 120, true }, Case { 600, false } }) {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* field = new QLineEdit(&window);
        field->setPlaceholderText(placeholder);
        field->setFixedWidth(c.width);
        layout->addWidget(field);
        paintAsShown(window);
        const auto shown = shownWith(window, placeholder);
        ASSERT_TRUE(shown) << c.width;
        EXPECT_EQ(shown->cut, c.cut) << c.width;
        // Typed text hides the placeholder: what shows is the text.
        field->setText(QStringLiteral("Anna"));
        EXPECT_FALSE(shownWith(window, placeholder)) << c.width;
        EXPECT_TRUE(shownWith(window, QStringLiteral("Anna"))) << c.width;
    }
}

TEST(ShownTexts, ACharacterNoFontHasIsCut)
{
    // U+0378 is no character at all, so no font can draw it: it shows as an empty box.
    struct Case {
        QString text;
        bool cut;
    };
    const Case cases[] = { { QString(QChar(0x0378)), true }, { QStringLiteral("Status \u0378 here"), true },
        { QStringLiteral("!"), false }, { QStringLiteral("Plain\u00a0words\u2011here"), false } };
    for (const Case& c : cases) {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(c.text, &window));
        paintAsShown(window);
        const auto shown = shownWith(window, c.text);
        ASSERT_TRUE(shown) << c.text.toStdString();
        EXPECT_EQ(shown->cut, c.cut) << c.text.toStdString();
        EXPECT_EQ(lacksGlyph(window.font(), c.text), c.cut) << c.text.toStdString();
    }
}

TEST(ShownTexts, SegmentTitlesAreReadAsPaintedAndCutWhereElided)
{
    test::TempHome home;
    const std::vector<ui::BrandSegments::Option> options { { "autoSharp", "Auto" },
        { "full", "Sharpest (native)" }, { "balanced", "Balanced (1920)" },
        { "fast", "Low Bandwidth (1280)" } };
    struct Case {
        int width;
        bool cut;
    };
    for (const Case c : { Case { 200, true }, Case { 0, false } }) {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* segments
            = new ui::BrandSegments(ThemeStore::shared(), "full", options, QWIDGETSIZE_MAX, &window);
        segments->setFixedWidth(c.width > 0 ? c.width : segments->sizeHint().width());
        layout->addWidget(segments);
        paintAsShown(window);
        QStringList painted;
        bool anyCut = false;
        for (const ShownText& shown : shownTexts(&window))
            if (shown.where.endsWith(QStringLiteral(" painted"))) {
                painted.append(shown.text);
                anyCut = anyCut || shown.cut;
            }
        ASSERT_EQ(painted.size(), 4) << painted.join(" | ").toStdString();
        EXPECT_EQ(anyCut, c.cut) << painted.join(" | ").toStdString();
        if (!c.cut) {
            EXPECT_EQ(painted,
                (QStringList { "Auto", "Sharpest (native)", "Balanced (1920)", "Low Bandwidth (1280)" }));
        }
    }
}

TEST(ShownTexts, AMenuShortcutIsReadAsPaintedAndNamedAsThisKeyboardNamesIt)
{
    QWidget window;
    window.resize(300, 200);
    window.show();
    QMenu menu(&window);
    QAction* full = menu.addAction(QStringLiteral("Enter Full Screen"));
    full->setShortcut(QKeySequence(Qt::CTRL | Qt::META | Qt::Key_F));
    QAction* settings = menu.addAction(QStringLiteral("Settings\u2026"));
    settings->setShortcut(QKeySequence(Qt::META | Qt::Key_Comma));
    QAction* lock = menu.addAction(QStringLiteral("Lock"));
    lock->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::META | Qt::Key_L));
    menu.addAction(QStringLiteral("Plain"));
    const auto entries = [&] {
        QStringList out;
        for (const ShownText& shown : shownTexts(&menu))
            out.append(shown.text);
        return out;
    };
    // As Qt paints it by itself: its name for Super, and first.
    menu.popup(window.geometry().center());
    QApplication::processEvents();
    const QStringList bare = entries();
    ASSERT_EQ(bare.size(), 4) << bare.join(" | ").toStdString();
    EXPECT_EQ(foreignWords(bare[0]), QStringList { "Meta" }) << bare[0].toStdString();
    menu.hide();

    PlatformTextFilter* filter = PlatformTextFilter::install();
    menu.popup(window.geometry().center());
    QApplication::processEvents();
    EXPECT_EQ(entries(),
        (QStringList { "Enter Full Screen\tCtrl+Super+F", "Settings\u2026\tSuper+,", "Lock\tCtrl+Alt+Super+L",
            "Plain" }));
    // Shown again, an entry keeps one shortcut.
    menu.hide();
    menu.popup(window.geometry().center());
    QApplication::processEvents();
    EXPECT_EQ(entries().front(), "Enter Full Screen\tCtrl+Super+F");
    EXPECT_EQ(full->shortcut(), QKeySequence(Qt::CTRL | Qt::META | Qt::Key_F)) << "the shortcut itself stays";
    menu.hide();
    delete filter;
    EXPECT_EQ(shortcutText(QKeySequence(Qt::SHIFT | Qt::META | Qt::Key_BracketRight)), "Shift+Super+]");
}

// The recorder of a running program reads a label whose text just grew at the width its layout
// gives it next, not at the old one: in the pass where a text changed (a sign-in's "?" becoming
// "Signed in with ..."), the layout that widens it is still to come.
TEST(ShownTexts, TheRecorderReadsATextThatJustGrewAtItsNewWidth)
{
    test::TempHome home;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("shown.jsonl"));
    qputenv("KOVRA_SHOWN_TEXTS", file.toLocal8Bit());
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    auto* label = new QLabel(QStringLiteral("?"), &window);
    row->addWidget(label);
    row->addStretch(1);
    window.resize(600, 60);
    window.show();
    QElapsedTimer clock;
    clock.start();
    while (!(window.windowHandle() && window.windowHandle()->isExposed()) && clock.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(window.windowHandle()->isExposed());
    ASSERT_LT(
        label->width(), QFontMetrics(label->font()).horizontalAdvance(QStringLiteral("Signed in with")));

    // Due with the recorder's first read (a coarse timer of the same interval), in the same pass
    // of the event loop, before it.
    const QString grown = QStringLiteral("Signed in with ada@example.com");
    QTimer::singleShot(1000, Qt::CoarseTimer, label, [label, grown] { label->setText(grown); });
    const QList<QTimer*> before = qApp->findChildren<QTimer*>(Qt::FindDirectChildrenOnly);
    recordShownWindowsWhileRunning();
    std::optional<QJsonObject> read;
    clock.restart();
    while (!read && clock.elapsed() < 5000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QFile in(file);
        if (in.open(QIODevice::ReadOnly))
            for (const QByteArray& line : in.readAll().split('\n'))
                if (const QJsonObject shown = QJsonDocument::fromJson(line).object();
                    shown.value("text").toString() == grown)
                    read = shown;
    }
    for (QTimer* timer : qApp->findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
        if (!before.contains(timer))
            delete timer;
    qunsetenv("KOVRA_SHOWN_TEXTS");
    ASSERT_TRUE(read.has_value()) << "the recorder never wrote the grown text";
    EXPECT_FALSE(read->value("cut").toBool()) << "read against the label's old width";
}

} // namespace
} // namespace kovra
