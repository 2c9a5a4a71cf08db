// The session picture's input view: Qt pointer, key, wheel and text events become the wire verbs;
// on a real X display, keys and clicks sent to the viewer window with xdotool arrive the same way.
#include "app/viewer/picture/tarnwell_input_view.h"
#include "platform/defaults.h"
#include "platform/posted_event_ledger.h"
#include "recording_seat.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "support/window_manager.h"
#include "support/xvfb_server.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <fstream>

namespace kovra::viewer {
namespace {

using nlohmann::json;
using test::RecordingSeat;

constexpr std::uint32_t kXa = 38, kXq = 24, kXShiftL = 50, kXSuperL = 133, kXCtrlL = 37;

// A window whose input view shows a 1600x1000 picture in an 800x500 area: view points map to
// picture fractions by halving.
struct InputViewFixture {
    InputViewFixture()
    {
        seat = std::make_shared<RecordingSeat>();
        window.resize(800, 500);
        view = new TarnwellInputView(TarnwellSeat {}, &window);
        view->setGeometry(0, 0, 800, 500);
        view->setVideoDims(QSizeF(1600, 1000));
        view->setController(seat);
        window.show();
        view->setFocus();
    }
    void key(QEvent::Type type, int qtKey, std::uint32_t xKeycode, Qt::KeyboardModifiers mods,
        QString text = {}, bool repeat = false)
    {
        QKeyEvent e(type, qtKey, mods, xKeycode, 0, 0, text, repeat);
        QApplication::sendEvent(view, &e);
    }
    QWidget window;
    TarnwellInputView* view;
    std::shared_ptr<RecordingSeat> seat;
};

TEST(TarnwellInputViewKeys, KeyCodesComeFromTheOneTable)
{
    struct Case {
        std::uint32_t xKeycode;
        bool commandIsCtrl;
        std::optional<int> mac;
    };
    const Case cases[] = {
        { kXa, false, 0 },
        { kXSuperL, false, 55 },
        { kXCtrlL, false, 59 },
        { kXSuperL, true, 59 },
        { kXCtrlL, true, 55 },
        { 8, false, std::nullopt }, // no key there: never sent as 0 ("A")
        { 400, false, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(TarnwellInputView::macKeyCode(c.xKeycode, { c.commandIsCtrl }), c.mac) << c.xKeycode;
    EXPECT_EQ(TarnwellInputView::macFlags(Qt::MetaModifier | Qt::ShiftModifier, {}), 0x120000);
    EXPECT_EQ(TarnwellInputView::macFlags(Qt::ControlModifier, { true }), 0x100000);
    EXPECT_EQ(TarnwellInputView::macFlags(Qt::AltModifier | Qt::ControlModifier, {}), 0xC0000);
}

TEST(TarnwellInputViewKeys, KeysChordsTextAndViewingOnly)
{
    InputViewFixture f;
    f.key(QEvent::KeyPress, Qt::Key_Shift, kXShiftL, Qt::ShiftModifier);
    f.key(QEvent::KeyPress, Qt::Key_A, kXa, Qt::ShiftModifier, "A");
    f.key(QEvent::KeyRelease, Qt::Key_A, kXa, Qt::ShiftModifier, "A");
    f.key(QEvent::KeyRelease, Qt::Key_Shift, kXShiftL, Qt::NoModifier);
    // Command-A goes as down and up at once; its own release stays here. Command-Q stays here.
    f.key(QEvent::KeyPress, Qt::Key_A, kXa, Qt::MetaModifier, "a");
    f.key(QEvent::KeyRelease, Qt::Key_A, kXa, Qt::MetaModifier, "a");
    f.key(QEvent::KeyPress, Qt::Key_Q, kXq, Qt::MetaModifier, "q");
    // A character no key of the table types goes as text; a key without one is dropped.
    f.key(QEvent::KeyPress, Qt::Key_Eacute, 250, Qt::NoModifier, QString::fromUtf8("é"));
    f.key(QEvent::KeyPress, Qt::Key_Launch0, 251, Qt::NoModifier);
    QInputMethodEvent ime;
    ime.setCommitString(QString::fromUtf8("日本"));
    QApplication::sendEvent(f.view, &ime);

    const std::vector<json> expected {
        { { "t", "key" }, { "code", 0 }, { "down", true }, { "flags", 0x20000 } },
        { { "t", "key" }, { "code", 0 }, { "down", false }, { "flags", 0x20000 } },
        { { "t", "key" }, { "code", 0 }, { "down", true }, { "flags", 0x100000 } },
        { { "t", "key" }, { "code", 0 }, { "down", false }, { "flags", 0x100000 } },
        { { "t", "text" }, { "s", "é" } },
        { { "t", "text" }, { "s", "日本" } },
    };
    std::vector<json> packets;
    for (const auto& s : f.seat->sent) {
        packets.push_back(s.packet);
        EXPECT_TRUE(s.reliable);
    }
    EXPECT_EQ(packets, expected);

    // At an absorbing capture level Command-Q goes to the viewed Mac too.
    f.seat->sent.clear();
    f.seat->absorbing = true;
    f.key(QEvent::KeyPress, Qt::Key_Q, kXq, Qt::MetaModifier, "q");
    EXPECT_EQ(f.seat->verbs(), (std::vector<std::string> { "key", "key" }));

    // Viewing only: nothing is sent and the swallowed input is noted.
    f.seat->sent.clear();
    f.seat->driving = false;
    f.key(QEvent::KeyPress, Qt::Key_A, kXa, Qt::NoModifier, "a");
    EXPECT_TRUE(f.seat->sent.empty());
    EXPECT_EQ(f.seat->swallowed, 1);
}

// The setting "viewer.keys.commandIsCtrl" read when the view is made: Ctrl is Command then, and
// Super is Control; by default Super is Command.
TEST(TarnwellInputViewKeys, TheKeyRolesSettingSwapsCtrlAndSuper)
{
    struct Case {
        std::optional<bool> setting;
        Qt::KeyboardModifiers mods;
        std::int64_t flags;
    };
    const Case cases[] = {
        { std::nullopt, Qt::MetaModifier, TarnwellInputView::kCommand },
        { std::nullopt, Qt::ControlModifier, TarnwellInputView::kControl },
        { true, Qt::ControlModifier, TarnwellInputView::kCommand },
        { true, Qt::MetaModifier, TarnwellInputView::kControl },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting ? "commandIsCtrl" : "default") + " " + std::to_string(c.flags));
        kovra::test::TempHome home;
        if (c.setting) {
            ASSERT_TRUE(platform::Defaults::standard().setBool("viewer.keys.commandIsCtrl", *c.setting));
        }
        InputViewFixture f;
        f.key(QEvent::KeyPress, Qt::Key_A, kXa, c.mods, "a");
        ASSERT_FALSE(f.seat->sent.empty());
        EXPECT_EQ(f.seat->sent.front().packet["flags"], c.flags);
    }
}

// Keys the key grab handed back to this desktop land here when the session window has the focus
// and no binding of the desktop took them. One the decision kept here (a screenshot chord) is
// nobody's then, its release too, whether the grab hands that back or the desktop delivers it;
// one only handed back (no key table row, a key the tap did not take) is the window's as ever.
TEST(TarnwellInputViewKeys, AKeyTheGrabKeptHereIsNeverSent)
{
    constexpr std::uint32_t kXs = 39, kXp = 33;
    auto& ledger = platform::PostedEventLedger::shared();
    InputViewFixture f;
    const auto press = [&](std::uint32_t x, Qt::Key key, const char* text) {
        f.key(QEvent::KeyPress, key, x, Qt::MetaModifier | Qt::ShiftModifier, text);
    };
    const auto release = [&](std::uint32_t x, Qt::Key key, const char* text) {
        f.key(QEvent::KeyRelease, key, x, Qt::MetaModifier | Qt::ShiftModifier, text);
    };
    // Typed back through the grab, down and up.
    ledger.record(platform::kKeptHereMarker, platform::LedgerKind::keyPress, kXs);
    press(kXs, Qt::Key_S, "S");
    ledger.record(platform::kKeptHereMarker, platform::LedgerKind::keyRelease, kXs);
    release(kXs, Qt::Key_S, "S");
    // Replayed by the server under a chord grab: the press alone is noted.
    ledger.record(platform::kKeptHereMarker, platform::LedgerKind::keyPress, kXp);
    press(kXp, Qt::Key_P, "P");
    release(kXp, Qt::Key_P, "P");
    EXPECT_TRUE(f.seat->sent.empty()) << f.seat->sent.size() << " packets";

    // Handed back plainly, and the same key again once its marks are spent: sent.
    ledger.record(platform::kHandedBackMarker, platform::LedgerKind::keyPress, kXs);
    press(kXs, Qt::Key_S, "S");
    release(kXs, Qt::Key_S, "S");
    press(kXp, Qt::Key_P, "P");
    release(kXp, Qt::Key_P, "P");
    const std::vector<json> expected {
        { { "t", "key" }, { "code", 1 }, { "down", true }, { "flags", 0x120000 } },
        { { "t", "key" }, { "code", 1 }, { "down", false }, { "flags", 0x120000 } },
        { { "t", "key" }, { "code", 35 }, { "down", true }, { "flags", 0x120000 } },
        { { "t", "key" }, { "code", 35 }, { "down", false }, { "flags", 0x120000 } },
    };
    std::vector<json> packets;
    for (const auto& s : f.seat->sent)
        packets.push_back(s.packet);
    EXPECT_EQ(packets, expected);
    ledger.clear();
}

// A screenshot chord of this computer (the standard six while the desktop names none) that reaches
// the window itself, the key grab not taking it, is not sent either; the same key with other
// modifiers is.
TEST(TarnwellInputViewKeys, AChordTheRulesKeepHereIsNotSentWhenItReachesTheWindow)
{
    constexpr std::uint32_t kX3 = 12, kX4 = 13;
    InputViewFixture f;
    const auto chord = [&](std::uint32_t x, Qt::Key key, Qt::KeyboardModifiers mods) {
        f.key(QEvent::KeyPress, key, x, mods);
        f.key(QEvent::KeyRelease, key, x, mods);
    };
    chord(kX3, Qt::Key_NumberSign, Qt::MetaModifier | Qt::ShiftModifier);
    chord(kX4, Qt::Key_Dollar, Qt::ControlModifier | Qt::MetaModifier | Qt::ShiftModifier);
    EXPECT_TRUE(f.seat->sent.empty()) << f.seat->sent.size() << " packets";
    chord(kX3, Qt::Key_3, Qt::MetaModifier);
    const std::vector<json> expected {
        { { "t", "key" }, { "code", 20 }, { "down", true }, { "flags", 0x100000 } },
        { { "t", "key" }, { "code", 20 }, { "down", false }, { "flags", 0x100000 } },
    };
    std::vector<json> packets;
    for (const auto& s : f.seat->sent)
        packets.push_back(s.packet);
    EXPECT_EQ(packets, expected);
}

TEST(TarnwellInputViewPointer, ClicksDragsAndPressSequences)
{
    InputViewFixture f;
    QTest::mousePress(f.view, Qt::LeftButton, Qt::NoModifier, QPoint(400, 250));
    QTest::mouseRelease(f.view, Qt::LeftButton, Qt::ShiftModifier, QPoint(401, 250));
    ASSERT_EQ(f.seat->sent.size(), 1u);
    EXPECT_EQ(f.seat->sent[0].packet,
        (json { { "t", "click" }, { "x", 401.0 / 800 }, { "y", 0.5 }, { "button", "left" }, { "count", 1 },
            { "flags", 0x20000 } }));

    // Without "pointerSeq" a longer motion is a drag: begin at the press point, progress, then the
    // end; a square picture leaves bars of 150 points, and a release over a bar ends the drag at
    // its press point.
    f.seat->sent.clear();
    f.view->setVideoDims(QSizeF(1000, 1000));
    QTest::mousePress(f.view, Qt::LeftButton, Qt::NoModifier, QPoint(300, 100), 500);
    QMouseEvent moved(QEvent::MouseMove, QPointF(400, 100), f.view->mapToGlobal(QPointF(400, 100)),
        Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.view, &moved);
    QTest::mouseRelease(f.view, Qt::LeftButton, Qt::NoModifier, QPoint(50, 100));
    EXPECT_EQ(f.seat->verbs(), (std::vector<std::string> { "drag", "drag", "drag" }));
    EXPECT_EQ(f.seat->sent.front().packet["phase"], "begin");
    EXPECT_EQ(f.seat->sent.front().packet["x"], 0.3);
    EXPECT_EQ(f.seat->sent[1].packet["x"], 0.5);
    EXPECT_FALSE(f.seat->sent[1].reliable);
    EXPECT_EQ(f.seat->sent.back().packet["phase"], "end");
    EXPECT_EQ(f.seat->sent.back().packet["x"], 0.3);
    f.view->setVideoDims(QSizeF(1600, 1000));

    // With "pointerSeq": down, up; a right click is a right down and up.
    f.seat->sent.clear();
    f.seat->caps = { "pointerSeq" };
    QTest::mousePress(f.view, Qt::RightButton, Qt::NoModifier, QPoint(400, 250), 500);
    QTest::mouseRelease(f.view, Qt::RightButton, Qt::NoModifier, QPoint(400, 250));
    EXPECT_EQ(f.seat->verbs(), (std::vector<std::string> { "down", "up" }));
    EXPECT_EQ(f.seat->sent[0].packet["button"], "right");

    // Outside the picture nothing goes; a press left open when the view goes away is ended.
    f.seat->sent.clear();
    f.view->setVideoDims(QSizeF(1000, 1000)); // bars of 150 points on each side
    QTest::mousePress(f.view, Qt::LeftButton, Qt::NoModifier, QPoint(50, 250), 500);
    EXPECT_TRUE(f.seat->sent.empty());
    QTest::mousePress(f.view, Qt::LeftButton, Qt::NoModifier, QPoint(400, 250), 500);
    f.window.hide();
    const auto verbs = f.seat->verbs();
    ASSERT_GE(verbs.size(), 3u);
    EXPECT_EQ(verbs[0], "down");
    EXPECT_EQ(verbs[1], "up");
    EXPECT_FALSE(f.seat->sent[1].packet.contains("flags")); // ended without a release event
    EXPECT_EQ(verbs.back(), "releaseModifiers");
}

// Fingers on a touch screen are replayed as presses: a tap is a click at the touch point, a second
// tap close behind it a double click; touches on a trackpad are the system's gestures and send
// nothing.
TEST(TarnwellInputViewPointer, ScreenTapsReplayAsClicksAndTrackpadTouchesDoNot)
{
    InputViewFixture f;
    QPointingDevice* screen = QTest::createTouchDevice(QInputDevice::DeviceType::TouchScreen);
    const auto tap = [&](QPointingDevice* device, QPoint at) {
        QTest::touchEvent(f.view, device).press(0, at);
        QTest::touchEvent(f.view, device).release(0, at);
    };
    tap(screen, QPoint(400, 250));
    tap(screen, QPoint(404, 252));
    ASSERT_EQ(f.seat->verbs(), (std::vector<std::string> { "click", "click" }));
    EXPECT_EQ(f.seat->sent[0].packet["x"], 0.5);
    EXPECT_EQ(f.seat->sent[0].packet["y"], 0.5);
    EXPECT_EQ(f.seat->sent[0].packet["count"], 1);
    EXPECT_EQ(f.seat->sent[1].packet["x"], 404.0 / 800);
    EXPECT_EQ(f.seat->sent[1].packet["count"], 2);

    f.seat->sent.clear();
    tap(QTest::createTouchDevice(QInputDevice::DeviceType::TouchPad), QPoint(400, 250));
    EXPECT_TRUE(f.seat->sent.empty());

    // A finger held still presses once the hold has run; lifting it releases there.
    f.seat->caps = { "pointerSeq" };
    QTest::touchEvent(f.view, screen).press(0, QPoint(200, 100));
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !f.seat->sent.empty(); }));
    EXPECT_EQ(f.seat->verbs(), (std::vector<std::string> { "down" }));
    EXPECT_EQ(f.seat->sent[0].packet["x"], 0.25);
    QTest::touchEvent(f.view, screen).release(0, QPoint(200, 100));
    EXPECT_EQ(f.seat->verbs(), (std::vector<std::string> { "down", "up" }));
}

TEST(TarnwellInputViewPointer, WheelAndTrackpadScrolls)
{
    InputViewFixture f;
    const QPointF at(400, 250);
    auto wheel = [&](QPoint pixel, QPoint angle, Qt::ScrollPhase phase) {
        QWheelEvent e(at, f.view->mapToGlobal(at), pixel, angle, Qt::NoButton, Qt::NoModifier, phase, false);
        QApplication::sendEvent(f.view, &e);
    };
    wheel({}, { 0, 240 }, Qt::NoScrollPhase);
    wheel({ 0, 3 }, { 0, 3 }, Qt::ScrollBegin);
    wheel({ 0, 4 }, { 0, 4 }, Qt::ScrollUpdate);
    wheel({ 1, 5 }, { 1, 5 }, Qt::ScrollUpdate);
    wheel({ 0, 0 }, { 0, 0 }, Qt::ScrollEnd);
    const std::vector<json> expected {
        { { "t", "scroll" }, { "dx", 0.0 }, { "dy", 2.0 } },
        { { "t", "scroll" }, { "dx", 0.0 }, { "dy", 3.0 }, { "u", "px" }, { "ph", "b" } },
        { { "t", "scroll" }, { "dx", 1.0 }, { "dy", 9.0 }, { "u", "px" }, { "ph", "c" } },
        { { "t", "scroll" }, { "dx", 0.0 }, { "dy", 0.0 }, { "u", "px" }, { "ph", "e" } },
    };
    std::vector<json> packets;
    for (const auto& s : f.seat->sent)
        packets.push_back(s.packet);
    EXPECT_EQ(packets, expected);
}

// ---- on a real X display ----

const char* kChildDirVar = "KOVRA_INPUT_VIEW_CHILD_DIR";

// Runs inside the child process the next test starts on its Xvfb display: shows the view, records
// what it sends, and writes the packets out when told to stop.
TEST(TarnwellInputViewChild, RecordsUntilTold)
{
    const QString dir = qEnvironmentVariable(kChildDirVar);
    if (dir.isEmpty())
        GTEST_SKIP() << "runs only as the child of the X display test";
    InputViewFixture f;
    f.window.setWindowTitle("kovra input view");
    f.window.raise();
    f.window.activateWindow();
    {
        QFile id(dir + "/window.tmp");
        ASSERT_TRUE(id.open(QIODevice::WriteOnly));
        id.write(QByteArray::number(qulonglong(f.window.winId())));
    }
    QFile::rename(dir + "/window.tmp", dir + "/window");
    kovra::test::waitForFile(dir + "/done", std::chrono::milliseconds(30000));
    std::ofstream out((dir + "/packets.jsonl").toStdString());
    for (const auto& s : f.seat->sent)
        out << s.packet.dump() << "\n";
}

TEST(TarnwellInputViewOnX, XdotoolKeysAndClicksBecomeWireVerbs)
{
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    if (xdotool.isEmpty() || QStandardPaths::findExecutable("Xvfb").isEmpty())
        GTEST_SKIP() << "needs xdotool and Xvfb";
    kovra::test::XvfbServer xvfb(1024, 768);
    ASSERT_TRUE(xvfb.ok());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));

    // A window manager, when one is installed, gives the window real activation.
    QProcess wm;
    if (const QString openbox = QStandardPaths::findExecutable("openbox"); !openbox.isEmpty()) {
        wm.setProcessEnvironment(env);
        wm.start(openbox, {});
        wm.waitForStarted(5000);
        kovra::test::waitForWindowManager(xvfb.display());
    }

    QTemporaryDir dir;
    env.insert(kChildDirVar, dir.path());
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
        { "--gtest_filter=TarnwellInputViewChild.RecordsUntilTold", "-platform", "xcb" });
    ASSERT_TRUE(child.waitForStarted(10000));
    ASSERT_TRUE(kovra::test::waitForFile(dir.filePath("window"), std::chrono::milliseconds(20000)))
        << "the child never showed its window";
    QFile idFile(dir.filePath("window"));
    ASSERT_TRUE(idFile.open(QIODevice::ReadOnly));
    const QString id = QString::fromUtf8(idFile.readAll());

    auto run = [&](QStringList args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(xdotool, args);
        EXPECT_TRUE(p.waitForFinished(10000)) << args.join(' ').toStdString();
    };
    auto geometry = [&] {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(xdotool, { "getwindowgeometry", id });
        p.waitForFinished(10000);
        return p.readAllStandardOutput();
    };
    // The window manager may still be placing the window: wait until two reads agree, so the
    // pointer lands where the clicks are expected (a loaded machine places late).
    QByteArray placed = geometry();
    for (int read = 0; read < 25; ++read) {
        QTest::qWait(200);
        const QByteArray now = geometry();
        if (now == placed && !now.isEmpty())
            break;
        placed = now;
    }
    run({ "windowactivate", "--sync", id });
    run({ "windowfocus", "--sync", id });
    // Each click is aimed anew at the window's centre, wherever the window is by then ("--sync"
    // waits for the pointer to move, so only the first move, from elsewhere, takes it).
    auto clickCentre = [&](bool sync) {
        QStringList move { "mousemove", "--window", id, "400", "250" };
        if (sync)
            move.insert(3, "--sync");
        run(move);
        QTest::qWait(200);
        run({ "click", "1" });
    };
    clickCentre(true);
    QTest::qWait(600); // past the double-click interval
    run({ "keydown", "shift" });
    clickCentre(false);
    run({ "key", "a" });
    run({ "keyup", "shift" });
    run({ "key", "super+a" });
    run({ "type", "--delay", "150", QString::fromUtf8("é") });
    QTest::qWait(500);
    QFile(dir.filePath("done")).open(QIODevice::WriteOnly);
    ASSERT_TRUE(child.waitForFinished(20000));
    if (wm.state() != QProcess::NotRunning) {
        wm.terminate();
        wm.waitForFinished(3000);
    }

    std::vector<json> packets;
    std::ifstream in(dir.filePath("packets.jsonl").toStdString());
    for (std::string line; std::getline(in, line);)
        packets.push_back(json::parse(line));
    std::vector<json> expected {
        { { "t", "click" }, { "x", 0.5 }, { "y", 0.5 }, { "button", "left" }, { "count", 1 },
            { "flags", 0 } },
        { { "t", "click" }, { "x", 0.5 }, { "y", 0.5 }, { "button", "left" }, { "count", 1 },
            { "flags", 0x20000 } },
        { { "t", "key" }, { "code", 0 }, { "down", true }, { "flags", 0x20000 } },
        { { "t", "key" }, { "code", 0 }, { "down", false }, { "flags", 0x20000 } },
        { { "t", "key" }, { "code", 0 }, { "down", true }, { "flags", 0x100000 } },
        { { "t", "key" }, { "code", 0 }, { "down", false }, { "flags", 0x100000 } },
        { { "t", "text" }, { "s", "é" } },
    };
    // Pointer moves are continuous and their count depends on timing; the rest is exact.
    std::vector<json> discrete;
    for (const auto& p : packets)
        if (p.value("t", "") != "move")
            discrete.push_back(p);
    EXPECT_EQ(discrete, expected);
}

} // namespace
} // namespace kovra::viewer
