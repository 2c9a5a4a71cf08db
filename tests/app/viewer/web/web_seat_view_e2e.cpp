// The web seat in a real Chromium web view, with pages served on loopback: the page's messages
// reach the sinks only from the seat's own origin, the main frame never leaves that origin, keys,
// text and scrolling reach the page's inject function, and the load steps (view-only start,
// console recovery) run once each; a page that did not load is asked again at once when its LAN
// host answers again.
#include "app/ui/session/live_session.h"
#include "app/ui/session/session_menu.h"
#include "app/ui/session/session_screen.h"
#include "app/ui/web/key_forwarding_web_view.h"
#include "app/ui/web/web_screen.h"
#include "app/viewer/connect/leg_failover.h"
#include "app/viewer/connect/session_stats.h"
#include "app/viewer/control/control_timers.h"
#include "app/viewer/input/tap/system_key_tap.h"
#include "app/viewer/picture/connect_card.h"
#include "app/viewer/picture/link_trouble_view.h"
#include "app/viewer/picture/quality_stores.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/web/loopback_pages.h"
#include "engine/input/clipboard_fidelity.h"
#include "kovra_build_paths.h"
#include "platform/defaults.h"
#include "platform/sim/sim_pasteboard.h"
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWheelEvent>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace kovra::ui::web {
namespace {

namespace vw = viewer::web;

// What the seat's ports saw.
struct Seen {
    std::vector<std::string> minted, clipText, stats, logs, steps;
    int consoleMints = 0;
};

vw::PageSinkPorts portsFor(Seen& seen)
{
    vw::PageSinkPorts p;
    p.stats = [&seen](const std::string& s) { seen.stats.push_back(s); };
    p.mint = [&seen](std::string room) -> QCoro::Task<std::optional<std::pair<std::string, std::string>>> {
        seen.minted.push_back(room);
        co_return std::make_pair(std::string("wss://relay.test/rtc"), std::string("fresh'token"));
    };
    p.diagLog = [&seen](const std::string& s) { seen.logs.push_back(s); };
    p.clipText = [&seen](const std::string& s) { seen.clipText.push_back(s); };
    p.step = [&seen](const std::string& s) { seen.steps.push_back(s); };
    return p;
}

KeyForwardingWebView::Hooks hooksFor(Seen& seen)
{
    KeyForwardingWebView::Hooks h;
    h.log = [&seen](const std::string& s) { seen.logs.push_back(s); };
    h.absorbing = [] { return false; };
    h.focused = [] { return true; };
    h.consoleMint = [&seen]() -> QCoro::Task<bool> {
        ++seen.consoleMints;
        co_return true;
    };
    return h;
}

KeyForwardingWebView::Args argsFor(
    const QUrl& url, bool startViewOnly, Seen& seen, KeyForwardingWebView::Hooks hooks)
{
    KeyForwardingWebView::Args args;
    args.url = url;
    args.startViewOnly = startViewOnly;
    args.ports = portsFor(seen);
    args.hooks = std::move(hooks);
    args.registerSeat = false;
    args.switches = vw::AutoQualitySwitches { [](const char*) { return std::optional<std::string>(); },
        [] { return std::optional<bool>(false); } };
    return args;
}

bool logged(const Seen& seen, const std::string& text)
{
    return std::any_of(seen.logs.begin(), seen.logs.end(), [&](const auto& l) { return l == text; });
}

// Evaluates an expression in the page and waits for its printed value.
std::optional<std::string> evaluate(KeyForwardingWebView& view, const QString& expression)
{
    auto result = std::make_shared<std::optional<std::string>>();
    auto done = std::make_shared<bool>(false);
    view.page()->runJavaScript(expression, QWebEngineScript::MainWorld, [result, done](const QVariant& v) {
        if (v.isValid())
            *result = v.toString().toStdString();
        *done = true;
    });
    test::pumpUntil([&] { return *done; }, std::chrono::seconds(20));
    return *result;
}

// The inject function of the test pages records what it is given.
const std::string kRecorder = R"(<script>
window.__got = [];
window.kovraInject = function (m) { window.__got.push(typeof m === "string" ? JSON.parse(m) : m); };
window.kovraUpdateCreds = function (u, t) { window.__creds = u + " " + t; };
</script>)";

std::vector<nlohmann::json> injected(KeyForwardingWebView& view)
{
    const auto text = evaluate(view, QStringLiteral("JSON.stringify(window.__got || [])"));
    std::vector<nlohmann::json> out;
    if (text) {
        for (auto& m : nlohmann::json::parse(*text))
            out.push_back(m);
    }
    return out;
}

TEST(KeyForwardingWebView, OnlyTheSeatsOwnPageMintsAndWritesTheClipboard)
{
    test::LoopbackPages seatSite, otherSite;
    // The other site's frame tries every road a page of this seat would take.
    otherSite.pages["/frame"] = R"(<script>
try { window.webkit.messageHandlers.kovraAuth.postMessage("R1"); } catch (e) {}
try { document.dispatchEvent(new CustomEvent("kovra-seat-post", { detail: JSON.stringify({ n: "kovraAuth", b: "R1", t: true }) })); } catch (e) {}
try { document.dispatchEvent(new CustomEvent("kovra-seat-post", { detail: JSON.stringify({ n: "kovraClip", b: "from the frame", t: true }) })); } catch (e) {}
try { top.webkit.messageHandlers.kovraClip.postMessage("via top"); } catch (e) {}
try { window.__transport = typeof qt; } catch (e) {}
</script>)";
    seatSite.pages["/connect"] = kRecorder + R"(<body><script>
window.webkit.messageHandlers.kovraAuth.postMessage("OtherRoom");
window.webkit.messageHandlers.kovraClip.postMessage("from the page");
window.webkit.messageHandlers.kovraStats.postMessage('{"fps":"30"}');
window.webkit.messageHandlers.kovraStep.postMessage("joined");
window.webkit.messageHandlers.kovraAuth.postMessage("R1");
window.__transportInPage = typeof qt;
</script><iframe src=")"
        + otherSite.origin().toStdString() + R"(/frame"></iframe></body>)";

    Seen seen;
    KeyForwardingWebView view(argsFor(seatSite.url("/connect?room=R1"), false, seen, hooksFor(seen)));
    // Black until the page paints, as the page and the native picture (no white flash).
    EXPECT_EQ(view.page()->backgroundColor(), QColor(Qt::black));
    view.resize(400, 300);
    view.show();
    ASSERT_TRUE(test::pumpUntil(
        [&] { return otherSite.count("/frame") == 1 && !seen.minted.empty(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(test::pumpUntil(
        [&] { return evaluate(view, "window.__creds || ''") != std::optional<std::string>(""); },
        std::chrono::seconds(20)));
    EXPECT_EQ(evaluate(view, "window.__creds"), "wss://relay.test/rtc fresh'token");
    EXPECT_EQ(evaluate(view, "window.__transportInPage"), "undefined")
        << "the channel is out of the page's reach";
    // Give the frame's attempts every chance to arrive before judging that they did not.
    test::pumpUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(seen.minted, std::vector<std::string> { "R1" });
    EXPECT_EQ(seen.clipText, std::vector<std::string> { "from the page" });
    EXPECT_EQ(seen.stats, std::vector<std::string> { R"({"fps":"30"})" });
    EXPECT_EQ(seen.steps, std::vector<std::string> { "joined" }) << "the page's steps reach the timeline";
}

// A session page that cannot load (nothing listens at its address, as when this Mac is offline):
// the seat shows its own card with the cause, never the browser's error page; once the page can
// be had, Try again loads it and the card goes.
TEST(KeyForwardingWebView, APageThatDoesNotLoadShowsTheSeatsOwnCardAndTryAgainLoadsIt)
{
    const uint16_t port = test::freeLoopbackPort(); // nothing listens there yet
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/viewer.html?lan=L1").arg(port));
    Seen seen;
    auto args = argsFor(url, false, seen, hooksFor(seen));
    args.hostName = "Studio";
    KeyForwardingWebView view(std::move(args));
    view.resize(640, 400);
    view.show();
    QWidget* card = nullptr;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            card = view.findChild<QWidget*>(QStringLiteral("kovra.web.loadTrouble"));
            return card && card->isVisible();
        },
        std::chrono::seconds(60)))
        << ::testing::PrintToString(seen.logs);
    EXPECT_TRUE(std::any_of(seen.logs.begin(), seen.logs.end(), [](const auto& l) {
        // A refused connection is the host not answering, not this computer's network, and the
        // seat tries again by itself.
        return l.starts_with("viewer: session page did not load from 127.0.0.1")
            && l.find("\"Studio is not answering\"") != std::string::npos
            && l.find("trying again by itself") != std::string::npos;
    })) << ::testing::PrintToString(seen.logs);
    // No browser error page behind it: the page holds no text of Chromium's.
    const auto text = evaluate(view, QStringLiteral("document.body ? document.body.innerText : ''"));
    EXPECT_EQ(text.value_or("").find("ERR_"), std::string::npos) << text.value_or("");

    // The page is there now; the card's button asks again.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, port));
    QObject::connect(&listener, &QTcpServer::newConnection, [&listener] {
        while (QTcpSocket* socket = listener.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->readAll();
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 18\r\n"
                              "Connection: close\r\n\r\n<p>the session</p>");
                socket->disconnectFromHost();
            });
        }
    });
    auto* button = card->findChild<QPushButton*>();
    ASSERT_TRUE(button);
    button->click();
    EXPECT_TRUE(
        test::pumpUntil([&] { return !view.findChild<QWidget*>(QStringLiteral("kovra.web.loadTrouble")); },
            std::chrono::seconds(60)))
        << ::testing::PrintToString(seen.logs);
    EXPECT_EQ(
        evaluate(view, QStringLiteral("document.body.innerText")), std::optional<std::string>("the session"));
}

// A host on the LAN whose page stopped loading (it quit; its gateway went with it): the seat tries
// again by itself on a growing wait, and while it waits it looks at the host's endpoint. Once the
// host serves again the page is asked again at once, not when the wait ends.
TEST(KeyForwardingWebView, AHostBackOnTheLanIsAskedAgainWithoutWaitingOutTheSeatsBackOff)
{
    const uint16_t port = test::freeLoopbackPort(); // nothing listens there yet
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/viewer.html?lan=L1").arg(port));
    Seen seen;
    auto hooks = hooksFor(seen);
    hooks.lanEndpoint = [](const QUrl& page) -> std::optional<TarnwellReresolve::Endpoint> {
        return TarnwellReresolve::Endpoint { page.host().toStdString(),
            static_cast<std::uint16_t>(page.port()) };
    };
    auto args = argsFor(url, false, seen, hooks);
    args.hostName = "Studio";
    KeyForwardingWebView view(std::move(args));
    view.resize(640, 400);
    view.show();
    const auto waitingLong = [&] {
        return std::any_of(seen.logs.begin(), seen.logs.end(), [](const auto& l) {
            return l.find("trying again by itself in 8s (try 3)") != std::string::npos;
        });
    };
    ASSERT_TRUE(test::pumpUntil(waitingLong, std::chrono::seconds(60)))
        << ::testing::PrintToString(seen.logs);
    const auto cut = [&] {
        return std::any_of(seen.logs.begin(), seen.logs.end(),
            [](const auto& l) { return l.starts_with("viewer: Studio answers again at 127.0.0.1:"); });
    };
    EXPECT_FALSE(cut()) << "a look at nothing listening cut the wait";

    // The host serves its page again.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, port));
    QObject::connect(&listener, &QTcpServer::newConnection, [&listener] {
        while (QTcpSocket* socket = listener.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->readAll();
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 18\r\n"
                              "Connection: close\r\n\r\n<p>the session</p>");
                socket->disconnectFromHost();
            });
        }
    });
    const auto back = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        test::pumpUntil([&] { return !view.findChild<QWidget*>(QStringLiteral("kovra.web.loadTrouble")); },
            std::chrono::seconds(4)))
        << "the page waited out the seat's 8 s: " << ::testing::PrintToString(seen.logs);
    std::printf("[ timing   ] host back to its page loaded: %.1f s (the seat's wait was 8 s)\n",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
    EXPECT_TRUE(cut()) << ::testing::PrintToString(seen.logs);
}

// The seat's trouble view while it shows something (none, or hidden, while the picture is live).
LinkTroubleView* shownTrouble(KeyForwardingWebView& view)
{
    auto* trouble = view.findChild<LinkTroubleView*>(QStringLiteral("kovra.web.pictureTrouble"));
    return trouble && trouble->isVisible() ? trouble : nullptr;
}

// A host that quit cleanly says goodbye (its participant leaves the room), and on the LAN its own
// media server goes with it, so the page hears nothing more. The seat names the host as gone, then
// joins again by itself once the room is quiet; the host's frames on the new page take the card away.
TEST(KeyForwardingWebView, AHostThatQuitAndCameBackIsRejoinedByItself)
{
    test::LoopbackPages site;
    site.pages["/viewer.html"] = R"(<script>
var said = window.webkit.messageHandlers.kovraPicture;
said.postMessage("picture");
setTimeout(function () { said.postMessage("host left"); }, 300);
</script>)";
    Seen seen;
    auto args = argsFor(site.url("/viewer.html?lan=L1"), false, seen, hooksFor(seen));
    args.hostName = "Studio";
    KeyForwardingWebView view(std::move(args));
    view.resize(640, 400);
    view.show();
    ASSERT_TRUE(
        test::pumpUntil([&] { return logged(seen, "viewer: the host left the seat's room (Studio)"); },
            std::chrono::seconds(60)))
        << ::testing::PrintToString(seen.logs);
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            auto* trouble = shownTrouble(view);
            return trouble && trouble->accessibleName() == QStringLiteral("Studio stopped sharing");
        },
        std::chrono::seconds(20)))
        << "no card naming the host as gone: " << ::testing::PrintToString(seen.logs);
    EXPECT_EQ(site.count("/viewer.html"), 1) << "the seat joined again before the room went quiet";

    // The host is back: its page shows frames again.
    site.pages["/viewer.html"]
        = R"(<script>setInterval(function () { window.webkit.messageHandlers.kovraPicture.postMessage("picture"); }, 200);</script>)";
    ASSERT_TRUE(test::pumpUntil([&] { return site.count("/viewer.html") == 2; }, std::chrono::seconds(30)))
        << "the seat never joined the host again by itself: " << ::testing::PrintToString(seen.logs);
    EXPECT_TRUE(test::pumpUntil([&] { return !shownTrouble(view); }, std::chrono::seconds(20)))
        << "the card stayed over the host's picture: " << ::testing::PrintToString(seen.logs);
}

// The session page itself with a stand-in socket and peer connections before its script: the test
// plays the media server's messages (`__server`, pings answered) and the picture's frames (`__frame`).
std::string sessionPageInAPlayedRoom()
{
    std::ifstream file(std::string(KOVRA_SOURCE_SHARE_DIR) + "/viewer.html");
    std::stringstream text;
    text << file.rdbuf();
    std::string page = text.str();
    const auto at = page.find("<script>");
    if (at == std::string::npos)
        return {};
    page.insert(at, R"(<script>
window.__frames = [];
HTMLVideoElement.prototype.requestVideoFrameCallback = function (f) { window.__frames.push(f); return 1; };
window.__frame = function () { var due = window.__frames.splice(0); due.forEach(function (f) { f(0, {}); }); return due.length; };
window.__pcs = [];
window.RTCPeerConnection = function () { window.__pcs.push(this); };
window.RTCPeerConnection.prototype = {
  createDataChannel: function () { return { readyState: "connecting", send: function () {} }; },
  createOffer: function () { return new Promise(function () {}); },
  setRemoteDescription: function () { return Promise.resolve(); },
  addIceCandidate: function () { return Promise.resolve(); },
  getStats: function () { return Promise.resolve(new Map()); },
  close: function () {}
};
window.WebSocket = function () { var s = this; window.__ws = s; s.readyState = 1; setTimeout(function () { s.onopen(); }, 0); };
window.WebSocket.prototype.send = function (text) {
  var s = this;
  if (text.indexOf('"ping"') >= 0) setTimeout(function () { s.onmessage({ data: '{"pong":"1"}' }); }, 0);
};
window.WebSocket.prototype.close = function () { this.readyState = 3; this.onclose(); };
window.__server = function (m) { window.__ws.onmessage({ data: JSON.stringify(m) }); return "1"; };
</script>
)");
    return page;
}

// The seat of host "Studio" on the session page in a played room, shown at 640x400.
struct PlayedRoomSeat {
    test::LoopbackPages site;
    bool pageFound = !(site.pages["/viewer.html"] = sessionPageInAPlayedRoom()).empty();
    Seen seen;
    KeyForwardingWebView view { studioArgs(site, seen) };
    PlayedRoomSeat()
    {
        view.resize(640, 400);
        view.show();
    }
    static KeyForwardingWebView::Args studioArgs(const test::LoopbackPages& site, Seen& seen)
    {
        auto args = argsFor(
            site.url("/viewer.html?lan=L1&url=ws%3A%2F%2F127.0.0.1%3A9&token=t"), false, seen, hooksFor(seen));
        args.hostName = "Studio";
        return args;
    }
};

// A host that quits cleanly leaves the room, and a frame of it may still show after its goodbye:
// the seat names the host as gone (the page's line too, in a person's words), not a paused picture;
// when Kovra there runs again and its host is in the room, the card says it is back, true after a
// quit, until its frames show.
TEST(KeyForwardingWebView, TheSessionPageTellsAHostThatQuitAsGoneThenAsBack)
{
    PlayedRoomSeat seat;
    ASSERT_TRUE(seat.pageFound) << "viewer.html not found";
    KeyForwardingWebView& view = seat.view;
    Seen& seen = seat.seen;
    const auto page = [&view](const char* script) { return evaluate(view, QString::fromUtf8(script)); };
    const auto card = [&view]() -> QString {
        auto* trouble = shownTrouble(view);
        return trouble ? trouble->accessibleName() : QString();
    };
    ASSERT_TRUE(
        test::pumpUntil([&] { return page("String(!!(window.__ws && window.__ws.onmessage))") == "true"; },
            std::chrono::seconds(60)));
    page("__server({ join: { participant: { identity: 'lan-viewer-1' }, pingInterval: 2, "
         "otherParticipants: [{ identity: 'mac-host-1', state: 'ACTIVE' }] } })");
    page(
        "__pcs[0].ontrack({ track: { kind: 'video' }, streams: [new MediaStream()] }); __frame(); __frame()");
    page("__server({ update: { participants: [{ identity: 'mac-host-1', state: 'DISCONNECTED' }] } })");
    ASSERT_TRUE(
        test::pumpUntil([&] { return logged(seen, "viewer: the host left the seat's room (Studio)"); },
            std::chrono::seconds(20)))
        << ::testing::PrintToString(seen.logs);
    ASSERT_TRUE(test::pumpUntil(
        [&] { return card() == QStringLiteral("Studio stopped sharing"); }, std::chrono::seconds(20)))
        << ::testing::PrintToString(seen.logs);
    EXPECT_EQ(page("document.getElementById('status').textContent"), "The host left the session");
    // Its last frame shows after the goodbye; then Kovra there runs again and its host joins.
    EXPECT_EQ(page("String(__frame())"), "1");
    page("__server({ update: { participants: [{ identity: 'mac-host-1', state: 'ACTIVE' }] } })");
    EXPECT_TRUE(
        test::pumpUntil([&] { return card() == QStringLiteral("Studio is back"); }, std::chrono::seconds(20)))
        << "shown: " << card().toStdString() << "; " << ::testing::PrintToString(seen.logs);
    EXPECT_TRUE(std::any_of(seen.logs.begin(), seen.logs.end(), [](const std::string& l) {
        return l.starts_with("web seat: trouble card REJOINING: Studio is back");
    })) << ::testing::PrintToString(seen.logs);
    EXPECT_FALSE(std::any_of(seen.logs.begin(), seen.logs.end(),
        [](const std::string& l) {
            return l.starts_with("web seat: trouble pill")
                || l.find("card RECONNECTING") != std::string::npos;
        }))
        << "the quit was told as a paused picture: " << ::testing::PrintToString(seen.logs);
    // Its frames take the card away; a socket that closes then is a lost connection, in those words.
    page("__frame()");
    EXPECT_TRUE(test::pumpUntil([&] { return card().isEmpty(); }, std::chrono::seconds(20)))
        << ::testing::PrintToString(seen.logs);
    page("__ws.close()");
    EXPECT_EQ(
        page("document.getElementById('status').textContent"), "The connection to the session was lost");
}

// From its open until the page's first picture of the host the seat shows its connect card in its
// middle, never a black window; the picture takes the card's place.
TEST(KeyForwardingWebView, TheSeatShowsItsConnectCardUntilThePagesFirstPicture)
{
    PlayedRoomSeat seat;
    ASSERT_TRUE(seat.pageFound) << "viewer.html not found";
    KeyForwardingWebView& view = seat.view;
    Seen& seen = seat.seen;
    const auto page = [&view](const char* script) { return evaluate(view, QString::fromUtf8(script)); };
    // Whether the seat's middle, as the window shows it now, holds anything but black.
    const auto middleLit = [&view] {
        const QImage grab = view.grab().toImage();
        for (int y = grab.height() / 4; y < grab.height() * 3 / 4; ++y)
            for (int x = grab.width() / 4; x < grab.width() * 3 / 4; ++x)
                if (qGray(grab.pixel(x, y)) > 40)
                    return true;
        return false;
    };
    const auto card = [&view] {
        auto* shown = view.findChild<QWidget*>(QStringLiteral("kovra.web.connectCard"));
        // Over the page's own drawing surface, not under it.
        QWidget* top = view.childAt(view.rect().center());
        return shown && shown->isVisible() && (top == shown || shown->isAncestorOf(top));
    };
    // The card's words now, and a grab of the seat at each of them (in the temporary folder).
    const QString grabs = QDir::temp().filePath(QStringLiteral("kovra-web-seat-grabs"));
    QDir(grabs).removeRecursively();
    QDir().mkpath(grabs);
    const auto words = [&view, &grabs] {
        auto* shown = view.findChild<ConnectCard*>(QStringLiteral("kovra.web.connectCard"));
        if (!shown)
            return std::string();
        const QString file = QStringLiteral("connect-card-step-%1.png").arg(shown->step());
        if (!QFileInfo::exists(QDir(grabs).filePath(file)))
            view.grab().save(QDir(grabs).filePath(file));
        return shown->label().toStdString();
    };
    const auto stepsSaid
        = [&seen](const std::string& step) { return std::count(seen.steps.begin(), seen.steps.end(), step); };
    EXPECT_TRUE(card());
    EXPECT_TRUE(middleLit()) << "a black seat on its open";
    ASSERT_TRUE(
        test::pumpUntil([&] { return page("String(!!(window.__ws && window.__ws.onmessage))") == "true"; },
            std::chrono::seconds(60)));
    EXPECT_TRUE(card());
    EXPECT_TRUE(middleLit()) << "a black seat once its page loaded";
    // The page's socket is open, but no room is joined yet: the card says what it found.
    ASSERT_TRUE(
        test::pumpUntil([&] { return stepsSaid("signalling connected") == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(words(), "Found");
    // Then the card goes on as the native seat's does: joined, it waits for the host to answer;
    // with the host's track, for its screen; at the first decoded frame, it hands over the keyboard.
    page("__server({ join: { participant: { identity: 'lan-viewer-1' }, pingInterval: 2, "
         "otherParticipants: [{ identity: 'mac-host-1', state: 'ACTIVE' }] } })");
    EXPECT_TRUE(test::pumpUntil([&] { return words() == "Connected to Kovra, waiting for Studio to answer"; },
        std::chrono::seconds(20)))
        << words() << " " << ::testing::PrintToString(seen.steps);
    page("__pcs[0].ontrack({ track: { kind: 'video' }, streams: [new MediaStream()] })");
    EXPECT_TRUE(
        test::pumpUntil([&] { return words() == "Waiting for its screen"; }, std::chrono::seconds(20)))
        << words() << " " << ::testing::PrintToString(seen.steps);
    EXPECT_TRUE(card());
    EXPECT_TRUE(middleLit()) << "a black seat with the host's track on its way";
    // A join the page tells again takes the card no step back.
    page("__server({ join: { participant: { identity: 'lan-viewer-1' }, pingInterval: 2, "
         "otherParticipants: [{ identity: 'mac-host-1', state: 'ACTIVE' }] } })");
    ASSERT_TRUE(test::pumpUntil([&] { return stepsSaid("joined") == 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(words(), "Waiting for its screen");
    page("document.querySelector('video').dispatchEvent(new Event('loadeddata'))");
    EXPECT_TRUE(
        test::pumpUntil([&] { return words() == "Handing you the keyboard"; }, std::chrono::seconds(20)))
        << words() << " " << ::testing::PrintToString(seen.steps);
    page("__frame(); __frame()");
    EXPECT_TRUE(test::pumpUntil([&] { return !card(); }, std::chrono::seconds(20)))
        << ::testing::PrintToString(seen.logs);
    EXPECT_TRUE(logged(seen, "viewer: the seat's first picture of Studio shows; its connect card is gone"))
        << ::testing::PrintToString(seen.logs);
}

// A seat's page on a port of its own that a test opens and closes, as a host's computer whose
// Kovra quits and comes back: closed, a load of it is refused.
struct GoneAndBackPage {
    uint16_t port = test::freeLoopbackPort();
    std::string page;
    QTcpServer listener;
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/viewer.html?lan=L1").arg(port)); }
    bool open()
    {
        if (!listener.listen(QHostAddress::LocalHost, port))
            return false;
        QObject::connect(&listener, &QTcpServer::newConnection, &listener, [this] {
            while (QTcpSocket* socket = listener.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->peek(8192).contains("\r\n\r\n"))
                        return;
                    socket->readAll();
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\n"
                                  "Connection: close\r\nContent-Length: "
                        + QByteArray::number(qsizetype(page.size())) + "\r\n\r\n"
                        + QByteArray::fromStdString(page));
                    socket->disconnectFromHost();
                });
            }
        });
        return true;
    }
    void close()
    {
        QObject::disconnect(&listener, nullptr, nullptr, nullptr);
        listener.close();
    }
};

bool loggedStart(const Seen& seen, const std::string& start)
{
    return std::any_of(
        seen.logs.begin(), seen.logs.end(), [&](const auto& l) { return l.starts_with(start); });
}

// A page whose media server answers at once (the socket's pings) while its frames come only when
// the test says so, counting the answers it gave.
const std::string kAnswersBeforeFrames = R"(<script>
var said = window.webkit.messageHandlers.kovraPicture;
window.__answers = 0;
setInterval(function () { said.postMessage("live"); window.__answers++; }, 100);
window.__frames = function () { setInterval(function () { said.postMessage("picture"); }, 100); };
</script>)";

int answers(KeyForwardingWebView& view)
{
    return std::stoi(evaluate(view, QStringLiteral("String(window.__answers || 0)")).value_or("0"));
}

// Once the seat told of a lost link, the picture on screen is the old one until the page shows a
// new frame: a fresh page whose server answers keeps the seat's trouble shown; its frames end it.
TEST(KeyForwardingWebView, TroubleStaysUntilANewFrameShowsNotWhenTheServerAnswers)
{
    GoneAndBackPage host;
    host.page
        = R"(<script>window.webkit.messageHandlers.kovraPicture.postMessage("picture"); window.__said = 1;</script>)";
    ASSERT_TRUE(host.open());
    Seen seen;
    auto args = argsFor(host.url(), false, seen, hooksFor(seen));
    args.hostName = "Studio";
    KeyForwardingWebView view(std::move(args));
    view.resize(640, 400);
    view.show();
    // The frames stop and the host's computer stops answering: the seat's fresh join is refused.
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            return evaluate(view, QStringLiteral("String(window.__said || 0)"))
                == std::optional<std::string>("1");
        },
        std::chrono::seconds(60)));
    host.close();
    ASSERT_TRUE(test::pumpUntil([&] { return shownTrouble(view) != nullptr; }, std::chrono::seconds(60)))
        << ::testing::PrintToString(seen.logs);
    ASSERT_TRUE(
        test::pumpUntil([&] { return loggedStart(seen, "viewer: session page did not load from 127.0.0.1"); },
            std::chrono::seconds(60)))
        << ::testing::PrintToString(seen.logs);
    // Back: the seat's own try loads a page whose server answers before any frame shows.
    host.page = kAnswersBeforeFrames;
    ASSERT_TRUE(host.open());
    ASSERT_TRUE(test::pumpUntil([&] { return answers(view) >= 10; }, std::chrono::seconds(60)))
        << ::testing::PrintToString(seen.logs);
    auto* trouble = shownTrouble(view);
    const bool loadCard = view.findChild<QWidget*>(QStringLiteral("kovra.web.loadTrouble")) != nullptr;
    EXPECT_TRUE(trouble || loadCard) << "the trouble went before a new frame showed: "
                                     << ::testing::PrintToString(seen.logs);
    evaluate(view, QStringLiteral("window.__frames()"));
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            return !shownTrouble(view) && !view.findChild<QWidget*>(QStringLiteral("kovra.web.loadTrouble"));
        },
        std::chrono::seconds(20)))
        << "the trouble stayed over the new frames: " << ::testing::PrintToString(seen.logs);
}

// A host that quit cleanly said it left: its page then not loading (its computer refuses) is that,
// and the seat says the host stopped sharing while it tries again by itself; once the host is back
// that card stays until its frames show, also in the moment its page has loaded and not yet drawn
// (the old page's picture is still on screen then).
TEST(KeyForwardingWebView, AHostThatLeftKeepsItsCardWhileItsPageIsTriedAgain)
{
    GoneAndBackPage host;
    host.page = R"(<script>
var said = window.webkit.messageHandlers.kovraPicture;
said.postMessage("picture");
setTimeout(function () { said.postMessage("host left"); }, 300);
</script>)";
    ASSERT_TRUE(host.open());
    Seen seen;
    auto hooks = hooksFor(seen);
    // What shows the moment after each page loaded (the cards it let go deleted).
    std::function<void()> onLoaded;
    std::vector<QString> cardsAtLoad;
    hooks.log = [&seen, &onLoaded](const std::string& line) {
        seen.logs.push_back(line);
        if (line.starts_with("viewer: session page loaded;") && onLoaded)
            QTimer::singleShot(0, [&onLoaded] { onLoaded(); });
    };
    auto args = argsFor(host.url(), false, seen, hooks);
    args.hostName = "Studio";
    KeyForwardingWebView view(std::move(args));
    view.resize(640, 400);
    view.show();
    // The card on show, the seat's own for a page that did not load or its picture watch's.
    const auto card = [&]() -> QString {
        for (auto* w : view.findChildren<LinkTroubleView*>())
            if (w->isVisible()
                && (w->objectName() == "kovra.web.loadTrouble"
                    || w->objectName() == "kovra.web.pictureTrouble"))
                return w->accessibleName();
        return {};
    };
    onLoaded = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        cardsAtLoad.push_back(card());
    };
    ASSERT_TRUE(
        test::pumpUntil([&] { return logged(seen, "viewer: the host left the seat's room (Studio)"); },
            std::chrono::seconds(60)))
        << ::testing::PrintToString(seen.logs);
    host.close();
    // Two refused tries by itself, the card seen after each.
    for (const int tries : { 1, 2 }) {
        ASSERT_TRUE(test::pumpUntil(
            [&] {
                return std::count_if(seen.logs.begin(), seen.logs.end(), [](const auto& l) {
                    return l.starts_with("viewer: session page did not load from 127.0.0.1");
                }) >= tries;
            },
            std::chrono::seconds(60)))
            << ::testing::PrintToString(seen.logs);
        EXPECT_EQ(card(), QStringLiteral("Studio stopped sharing")) << ::testing::PrintToString(seen.logs);
    }
    // The host is back: its page loads, its server answers; the card stays until its frames show.
    host.page = kAnswersBeforeFrames;
    ASSERT_TRUE(host.open());
    ASSERT_TRUE(test::pumpUntil([&] { return answers(view) >= 10; }, std::chrono::seconds(60)))
        << ::testing::PrintToString(seen.logs);
    EXPECT_EQ(card(), QStringLiteral("Studio stopped sharing")) << ::testing::PrintToString(seen.logs);
    ASSERT_FALSE(cardsAtLoad.empty()) << ::testing::PrintToString(seen.logs);
    for (const QString& shown : cardsAtLoad)
        EXPECT_EQ(shown, QStringLiteral("Studio stopped sharing"))
            << "no card the moment the host's page loaded: " << ::testing::PrintToString(seen.logs);
    evaluate(view, QStringLiteral("window.__frames()"));
    EXPECT_TRUE(test::pumpUntil([&] { return card().isEmpty(); }, std::chrono::seconds(20)))
        << ::testing::PrintToString(seen.logs);
}

std::vector<std::string> menuTitles(const std::vector<SessionMenuEntry>& entries)
{
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(e.title);
        for (auto& t : menuTitles(e.children))
            out.push_back(t);
    }
    return out;
}

// The web seat that holds the floor and locked its host reads the host's floor as its own (its
// page says who it is in the room): its Session menu releases the lock and gives up control, and
// no one else watches. Once the host left, its lock is no longer said to be on.
TEST(KeyForwardingWebView, ASeatThatLockedItsHostIsOfferedTheReleaseAndForgetsTheLockOnceTheHostLeft)
{
    test::LoopbackPages site;
    site.pages["/viewer.html"] = R"(<script>
var h = window.webkit.messageHandlers;
if (h.kovraSelf) h.kovraSelf.postMessage("web-viewer-1");
h.kovraHostData.postMessage('{"t":"floor","holder":"web-viewer-1","name":"laptop"}');
h.kovraHostData.postMessage('{"t":"hoststate","kovraLocked":true,"secureInput":false}');
h.kovraHostData.postMessage('{"t":"occupants","list":[{"id":"web-viewer-1"}]}');
h.kovraPicture.postMessage("picture");
window.__leave = function () { h.kovraPicture.postMessage("host left"); return 1; };
</script>)";
    auto& record = SessionTelemetry::shared();
    record.sessionClosed();
    Seen seen;
    const QUrl url = site.url("/viewer.html?lan=L1");
    auto args = argsFor(url, false, seen, hooksFor(seen));
    args.ports = vw::defaultPageSinkPorts();
    args.hostName = "Studio";
    KeyForwardingWebView view(std::move(args));
    view.show();
    ASSERT_TRUE(test::pumpUntil(
        [&] { return record.hostKovraLocked == true && record.occupantsKnown; }, std::chrono::seconds(60)));
    const viewer::SessionRequest request { "a", "Studio", url.toString().toStdString(), {}, false, false };
    const auto titles
        = [&] { return menuTitles(sessionMenuEntries(liveMenuFacts(record, request, false), {})); };
    const auto offered = titles();
    const auto has = [](const std::vector<std::string>& all, const std::string& title) {
        return std::find(all.begin(), all.end(), title) != all.end();
    };
    EXPECT_TRUE(has(offered, "Release Kovra Lock on Studio")) << ::testing::PrintToString(offered);
    EXPECT_TRUE(has(offered, "Give Up Control")) << ::testing::PrintToString(offered);
    EXPECT_FALSE(std::any_of(offered.begin(), offered.end(), [](const auto& t) {
        return t.starts_with("Take Control");
    })) << ::testing::PrintToString(offered);
    EXPECT_EQ(record.otherViewerCount(), std::optional<int>(0))
        << "the seat counted itself as another viewer";

    ASSERT_EQ(evaluate(view, "String(window.__leave())"), std::optional<std::string>("1"));
    EXPECT_TRUE(test::pumpUntil([&] { return !record.hostKovraLocked; }, std::chrono::seconds(20)))
        << "the bar still says Kovra Lock on for a host that left";
    const auto after = titles();
    EXPECT_FALSE(std::any_of(after.begin(), after.end(), [](const auto& t) {
        return t.find("Kovra Lock") != std::string::npos;
    })) << ::testing::PrintToString(after);
    record.sessionClosed();
}

// The person's Reconnect on the seat's card is told to the session record, so the picture's return
// is logged as after that press and not as healed by itself.
TEST(KeyForwardingWebView, ReconnectOnTheSeatsCardIsToldToTheSessionRecord)
{
    test::LoopbackPages site;
    site.pages["/viewer.html"] = R"(<script>
var said = window.webkit.messageHandlers.kovraPicture;
said.postMessage("picture");
setTimeout(function () { said.postMessage("host left"); }, 300);
</script>)";
    auto& record = SessionTelemetry::shared();
    record.reconnectRequestedAt.reset();
    Seen seen;
    auto args = argsFor(site.url("/viewer.html?lan=L1"), false, seen, hooksFor(seen));
    args.hostName = "Studio";
    KeyForwardingWebView view(std::move(args));
    view.resize(640, 400);
    view.show();
    LinkTroubleView* card = nullptr;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            card = shownTrouble(view);
            return card && card->findChild<QPushButton*>() && card->findChild<QPushButton*>()->isVisible();
        },
        std::chrono::seconds(60)))
        << ::testing::PrintToString(seen.logs);
    card->findChild<QPushButton*>()->click();
    EXPECT_TRUE(record.reconnectRequestedAt) << "the press was not told to the session record";
    record.reconnectRequestedAt.reset();
}

// The person's first key or click in a seat whose host's floor is free takes the floor, as the
// native seat does, so the seat that drives holds control.
TEST(KeyForwardingWebView, ASeatThatDrivesTakesTheFreeFloor)
{
    test::LoopbackPages site;
    site.pages["/viewer.html"] = kRecorder + R"(<body><script>
var h = window.webkit.messageHandlers;
if (h.kovraSelf) h.kovraSelf.postMessage("web-viewer-1");
h.kovraHostData.postMessage('{"t":"floor","holder":null}');
</script><p>seat</p></body>)";
    Seen seen;
    std::vector<std::string> hostData;
    auto args = argsFor(site.url("/viewer.html?lan=L1"), false, seen, hooksFor(seen));
    args.ports->hostData = [&](const std::string& json) { hostData.push_back(json); };
    args.hostName = "Studio";
    KeyForwardingWebView view(std::move(args));
    view.show();
    ASSERT_TRUE(test::pumpUntil([&] { return !hostData.empty(); }, std::chrono::seconds(60)));
    QWidget* proxy = view.focusProxy();
    ASSERT_TRUE(proxy);
    const auto press = [&] {
        QKeyEvent down(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        QApplication::sendEvent(proxy, &down);
        QKeyEvent up(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        QApplication::sendEvent(proxy, &up);
    };
    const auto takes = [&] {
        const auto got = injected(view);
        return std::count(got.begin(), got.end(), nlohmann::json { { "t", "floor" }, { "a", "take" } });
    };
    press();
    EXPECT_TRUE(test::pumpUntil([&] { return takes() == 1; }, std::chrono::seconds(20)))
        << "the driving seat did not take the free floor: " << ::testing::PrintToString(seen.logs);
    // The host gave it the floor: the session record reads it as this seat's.
    view.runScript(
        R"(window.webkit.messageHandlers.kovraHostData.postMessage('{"t":"floor","holder":"web-viewer-1","name":"laptop"}');)");
    ASSERT_TRUE(test::pumpUntil([&] { return hostData.size() == 2; }, std::chrono::seconds(20)));
    EXPECT_NE(hostData.back().find(R"("mine":true)"), std::string::npos) << hostData.back();
}

// The trouble pill over a web seat inside its session window lies below the session bar floating
// at the top of the picture, where its words can be read.
TEST(WebScreen, TheTroublePillShowsBelowTheSessionBar)
{
    test::TempHome home;
    test::LoopbackPages site;
    // One picture, then nothing: the link was lost.
    site.pages["/viewer.html"]
        = R"(<script>window.webkit.messageHandlers.kovraPicture.postMessage("picture");</script>)";
    platform::Defaults defaults = platform::Defaults::standard();
    defaults.setBool("viewer.bar.rehomed.133", true);
    viewer::QualityStore quality { defaults };
    viewer::BudgetStore budget { defaults };
    viewer::ConstantFPSStore cfps { defaults };
    viewer::ManualClock clock;
    viewer::control::ManualTimers timers { clock };
    viewer::NotificationCenter center;
    SessionBarStore store(defaults);
    FloatingSurfaces surfaces;
    viewer::SessionStats stats;
    SessionTelemetry telemetry { &clock };
    SessionTransport transport { SessionTransport::Dependencies {} };
    RebuildLedger ledger;
    SessionScreen::Services services { center, timers, clock, { quality, budget, cfps }, {}, {}, {}, {}, {} };
    services.bar.store = &store;
    services.bar.surfaces = &surfaces;
    services.bar.environment.panelThickness = [](const QWidget*) { return 0.0; };
    services.bar.stats = &stats;
    services.bar.telemetry = &telemetry;
    services.bar.transport = &transport;
    services.bar.ledger = &ledger;
    services.bar.legs = [](const std::string&) {
        return LegSwitchFacts { false, std::nullopt, false, true };
    };
    const std::string url = site.url("/viewer.html?lan=L1").toString().toStdString();
    auto* seat = new WebScreen({ "a", "Studio", url, {}, false, false });
    SessionScreen screen(
        SessionScreenArgs { url, "Studio", std::nullopt, false, "a", false, {} }, seat, services);
    screen.resize(800, 600);
    screen.show();
    KeyForwardingWebView& view = *seat->view();
    LinkTroubleView* trouble = nullptr;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            trouble = shownTrouble(view);
            return trouble && !trouble->pillRect().isEmpty();
        },
        std::chrono::seconds(60)))
        << "no trouble pill while the page heard nothing";
    const QRect bar = screen.barOverPicture();
    ASSERT_FALSE(bar.isEmpty()) << "no bar over the picture";
    ASSERT_LT(bar.top(), 100) << "the bar is not along the top";
    const QRect pill(trouble->mapTo(seat, trouble->pillRect().topLeft()), trouble->pillRect().size());
    EXPECT_GT(pill.top(), bar.bottom()) << "the pill lies under the bar";
}

TEST(KeyForwardingWebView, TheMainFrameStaysOnTheSeatsOrigin)
{
    test::LoopbackPages seatSite, otherSite;
    otherSite.pages["/elsewhere"] = "<p>elsewhere</p>";
    seatSite.pages["/viewer.html"] = kRecorder + "<script>setTimeout(function () { location.href = '"
        + otherSite.origin().toStdString() + "/elsewhere'; window.__tried = 1; }, 10);</script>";
    Seen seen;
    KeyForwardingWebView view(argsFor(seatSite.url("/viewer.html?lan=L1"), false, seen, hooksFor(seen)));
    view.show();
    ASSERT_TRUE(test::pumpUntil(
        [&] { return evaluate(view, "String(window.__tried)") == std::optional<std::string>("1"); },
        std::chrono::seconds(60)));
    ASSERT_TRUE(test::pumpUntil([&] {
        return std::any_of(seen.logs.begin(), seen.logs.end(),
            [](const auto& l) { return l.starts_with("viewer: session page tried to leave its origin"); });
    }));
    EXPECT_EQ(otherSite.count("/elsewhere"), 0);
    EXPECT_EQ(view.url().path(), QStringLiteral("/viewer.html"));
}

// The shipped session page's own status line ("control", "starting", "live") sits over the host's
// picture, which may be any colour: its words read at 4.5:1 or better against its ground composited
// over a white and over a black picture, as the page's engine resolves its styles.
TEST(KeyForwardingWebView, TheSessionPagesStatusLineReadsOverAnyPicture)
{
    std::ifstream file(std::string(KOVRA_SOURCE_SHARE_DIR) + "/viewer.html");
    ASSERT_TRUE(file) << "viewer.html not found";
    std::stringstream page;
    page << file.rdbuf();
    test::LoopbackPages site;
    site.pages["/viewer.html"] = page.str();
    Seen seen;
    KeyForwardingWebView view(argsFor(site.url("/viewer.html?lan=L1"), false, seen, hooksFor(seen)));
    view.resize(640, 400);
    view.show();
    // The worst WCAG ratio of each text's colour against the bar's colour laid over a white and a
    // black picture (and any ancestor's ground under it).
    const QString measure = QStringLiteral(R"(
        (function () {
          function rgba(text) {
            var m = text.match(/[\d.]+/g).map(Number);
            return { r: m[0], g: m[1], b: m[2], a: m.length > 3 ? m[3] : 1 };
          }
          function over(top, under) {
            return { r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
                     b: top.b * top.a + under.b * (1 - top.a), a: 1 };
          }
          function lum(c) {
            function ch(v) { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); }
            return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
          }
          function ratio(a, b) { var x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); }
          var worst = 99;
          ["status", "ctrl"].forEach(function (id) {
            var el = document.getElementById(id);
            var text = id === "ctrl" ? el.parentElement : el;
            [{ r: 255, g: 255, b: 255, a: 1 }, { r: 0, g: 0, b: 0, a: 1 }].forEach(function (picture) {
              var chain = [];
              for (var n = text; n && n !== document.body; n = n.parentElement) chain.push(n);
              var ground = picture;
              for (var i = chain.length - 1; i >= 0; i--) ground = over(rgba(getComputedStyle(chain[i]).backgroundColor), ground);
              var ink = over(rgba(getComputedStyle(text).color), ground);
              worst = Math.min(worst, ratio(ink, ground));
            });
          });
          return worst.toFixed(2);
        })())");
    std::optional<std::string> worst;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            worst
                = evaluate(view, QStringLiteral("document.getElementById('status') ? %1 : ''").arg(measure));
            return worst && !worst->empty();
        },
        std::chrono::seconds(60)));
    EXPECT_GE(std::stod(*worst), 4.5) << "the status line reads at " << *worst << ":1";
    // The checkbox's label says what it switches and the status stands apart from it: never one
    // broken sentence ("control showing the host's screen").
    std::optional<std::string> line;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            line = evaluate(view, QStringLiteral("document.getElementById('bar').innerText.trim()"));
            return line && line->find("join address") != std::string::npos;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(*line, "Send keyboard and mouse to the host · No join address on this page");
}

// The session page's line over the host's picture steps aside once read, so the host's screen
// under it shows and takes the pointer there; it comes back when its status changes and when the
// pointer rests on its place, its checkbox then reachable.
TEST(KeyForwardingWebView, TheSessionPagesLineStepsAsideAndComesBackWhenWanted)
{
    std::ifstream file(std::string(KOVRA_SOURCE_SHARE_DIR) + "/viewer.html");
    ASSERT_TRUE(file) << "viewer.html not found";
    std::stringstream page;
    page << file.rdbuf();
    test::LoopbackPages site;
    site.pages["/viewer.html"] = page.str();
    Seen seen;
    KeyForwardingWebView view(argsFor(site.url("/viewer.html?lan=L1"), false, seen, hooksFor(seen)));
    view.resize(640, 400);
    view.show();
    // What the pointer meets at the middle of the line's place (and of its checkbox), and the
    // line's opacity: "picture 0" aside, "bar 1" or "ctrl 1" there.
    const auto at = [&](const char* id) {
        return evaluate(view,
            QStringLiteral(R"((function () {
            var b = document.getElementById('bar'), r = document.getElementById('%1').getBoundingClientRect();
            var e = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return (e && e.id === 'ctrl' ? 'ctrl' : b.contains(e) ? 'bar' : e && e.id === 'screen' ? 'picture' : String(e))
              + ' ' + getComputedStyle(b).opacity;
          })())")
                .arg(QLatin1String(id)))
            .value_or("");
    };
    ASSERT_TRUE(test::pumpUntil([&] { return at("bar") == "picture 0"; }, std::chrono::seconds(60)))
        << "the line stays over the host's picture: " << at("bar");
    // Its status changes: it comes back with its news, then steps aside again.
    evaluate(view, QStringLiteral("window.__kovraSetControl(false)"));
    EXPECT_TRUE(test::pumpUntil([&] { return at("bar") == "bar 1"; }, std::chrono::seconds(10))) << at("bar");
    EXPECT_EQ(evaluate(view, QStringLiteral("document.getElementById('status').textContent")),
        std::optional<std::string>("View only: nothing is sent to the host"));
    ASSERT_TRUE(test::pumpUntil([&] { return at("bar") == "picture 0"; }, std::chrono::seconds(20)))
        << at("bar");
    // A pointer resting on its place brings it back, its checkbox under the pointer.
    const auto moveTo = [&](const char* where) {
        evaluate(view,
            QStringLiteral(R"((function () {
            var r = document.getElementById('ctrl').getBoundingClientRect();
            var to = { ctrl: [r.left + r.width / 2, r.top + r.height / 2] }['%1'];
            document.getElementById('screen').dispatchEvent(new MouseEvent('mousemove',
              { clientX: to[0], clientY: to[1], bubbles: true }));
          })())")
                .arg(QLatin1String(where)));
    };
    moveTo("ctrl");
    EXPECT_TRUE(test::pumpUntil([&] { return at("ctrl") == "ctrl 1"; }, std::chrono::seconds(10)))
        << at("ctrl");
}

TEST(KeyForwardingWebView, KeysTextAndScrollReachThePageInject)
{
    test::LoopbackPages site;
    site.pages["/viewer.html"] = kRecorder + "<p>seat</p>";
    Seen seen;
    auto hooks = hooksFor(seen);
    int pasteAsks = 0;
    hooks.pasteWillSend = [&] {
        ++pasteAsks;
        return KeyForwardingWebView::SmartPaste::pushed;
    };
    KeyForwardingWebView view(argsFor(site.url("/viewer.html?lan=L1"), false, seen, hooks));
    view.show();
    ASSERT_TRUE(test::pumpUntil(
        [&] { return logged(seen, "viewer: page loaded — kovraInject present"); }, std::chrono::seconds(60)));

    constexpr std::uint64_t cmd = 0x100000, shift = 0x20000;
    EXPECT_FALSE(view.handleKey(12, cmd, true, "q")) << "Command-Q stays on this computer";
    EXPECT_FALSE(view.handleKey(0, 0, true, "a")) << "a plain key is the page's own";
    EXPECT_TRUE(view.handleKey(0, cmd | shift | 0x10000 /* caps */, true, "A")); // Command-Shift-A
    EXPECT_TRUE(view.handleKey(0, cmd, false, "a")); // its release was sent with the press
    EXPECT_TRUE(view.handleKey(9, cmd, true, "v")); // the paste chord: pushed, the chord follows
    view.insertText(QStringLiteral("dictated 👍🏽"), false, std::nullopt);
    view.insertText(QStringLiteral("a"), true, QStringLiteral("a")); // the page already has it
    view.handleScroll({ vw::ScrollEvent::Phase::began, vw::ScrollEvent::Phase::none, true, 0, 1 });
    view.handleScroll({ vw::ScrollEvent::Phase::changed, vw::ScrollEvent::Phase::none, true, 0, 2 });
    view.handleScroll({ vw::ScrollEvent::Phase::changed, vw::ScrollEvent::Phase::none, true, 0, 3 });

    std::vector<nlohmann::json> got;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            got = injected(view);
            return got.size() >= 6;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(pasteAsks, 1);
    const std::vector<nlohmann::json> expected = {
        { { "t", "key" }, { "code", 0 }, { "down", true }, { "flags", cmd | shift } },
        { { "t", "key" }, { "code", 0 }, { "down", false }, { "flags", cmd | shift } },
        { { "t", "text" }, { "s", "dictated 👍🏽" } },
        { { "t", "scroll" }, { "dx", 0.0 }, { "dy", 1.0 }, { "u", "px" }, { "ph", "b" } },
        { { "t", "scroll" }, { "dx", 0.0 }, { "dy", 5.0 }, { "u", "px" }, { "ph", "c" } },
        { { "t", "key" }, { "code", 9 }, { "down", true }, { "flags", cmd } },
        { { "t", "key" }, { "code", 9 }, { "down", false }, { "flags", cmd } },
    };
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            got = injected(view);
            return got.size() >= expected.size();
        },
        std::chrono::seconds(20)));
    // The chord that waits 30 ms for its clipboard push may come before or after the scroll burst.
    auto sorted = [](std::vector<nlohmann::json> v) {
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.dump() < b.dump(); });
        return v;
    };
    EXPECT_EQ(sorted(got), sorted(expected));
    EXPECT_TRUE(logged(seen,
        "viewer: forwarded 10 inserted characters from dictation or the emoji picker — text with no key "
        "event "
        "behind it, which before this build typed into a void"));

    // The same burst on the road a trackpad takes, as wheel events at the page's widget: its end
    // carries no delta but is still the gesture's end, sent after the waiting sums.
    QWidget* proxy = view.focusProxy();
    ASSERT_TRUE(proxy);
    const auto wheel = [&](QPoint pixel, Qt::ScrollPhase phase) {
        const QPointF at(10, 10);
        QWheelEvent e(at, proxy->mapToGlobal(at), pixel, pixel, Qt::NoButton, Qt::NoModifier, phase, false);
        QApplication::sendEvent(proxy, &e);
    };
    const std::size_t before = got.size();
    wheel({ 0, 4 }, Qt::ScrollUpdate);
    wheel({ 0, 0 }, Qt::ScrollEnd);
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            got = injected(view);
            return got.size() >= before + 2;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(std::vector<nlohmann::json>(got.begin() + std::ptrdiff_t(before), got.end()),
        (std::vector<nlohmann::json> {
            { { "t", "scroll" }, { "dx", 0.0 }, { "dy", 4.0 }, { "u", "px" }, { "ph", "c" } },
            { { "t", "scroll" }, { "dx", 0.0 }, { "dy", 0.0 }, { "u", "px" }, { "ph", "e" } } }));
}

// A view-only seat forwards no Command chord, and its paste chord does not push this computer's
// clipboard to the host; once control is on, chords go again.
TEST(KeyForwardingWebView, AViewOnlySeatSendsNoChordAndPushesNoClipboard)
{
    test::LoopbackPages site;
    site.pages["/viewer.html"] = kRecorder + "<p>seat</p>";
    Seen seen;
    auto hooks = hooksFor(seen);
    int pasteAsks = 0;
    hooks.pasteWillSend = [&] {
        ++pasteAsks;
        return KeyForwardingWebView::SmartPaste::pushed;
    };
    KeyForwardingWebView view(argsFor(site.url("/viewer.html?lan=L1"), true, seen, hooks));
    view.show();
    ASSERT_TRUE(test::pumpUntil(
        [&] { return logged(seen, "viewer: page loaded — kovraInject present"); }, std::chrono::seconds(60)));
    ASSERT_FALSE(view.controlEnabled());

    constexpr std::uint64_t cmd = 0x100000, shift = 0x20000;
    EXPECT_TRUE(view.handleKey(9, cmd, true, "v")) << "the paste chord is swallowed";
    EXPECT_TRUE(view.handleKey(0, cmd | shift, true, "A"));
    EXPECT_EQ(pasteAsks, 0) << "nothing of this computer's clipboard goes to the host";

    view.setControlEnabled(true);
    EXPECT_TRUE(view.handleKey(1, cmd, true, "s"));
    std::vector<nlohmann::json> got;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            got = injected(view);
            return got.size() >= 2;
        },
        std::chrono::seconds(20)));
    test::pumpUntil([] { return false; }, std::chrono::milliseconds(100)); // a 30 ms chord would be in
    got = injected(view);
    const std::vector<nlohmann::json> expected = {
        { { "t", "key" }, { "code", 1 }, { "down", true }, { "flags", cmd } },
        { { "t", "key" }, { "code", 1 }, { "down", false }, { "flags", cmd } },
    };
    EXPECT_EQ(got, expected);
}

// The hover gate: while the seat is not focused, a pointer passing over the page without a button
// never reaches the page's own listeners (so the remote pointer stays still); a drag passes.
// Focus coming back opens the gate again.
TEST(KeyForwardingWebView, AnUnfocusedSeatDropsHoverMovesButNotDrags)
{
    test::LoopbackPages site;
    site.pages["/viewer.html"] = kRecorder
        + "<script>window.__moves = 0; document.addEventListener('mousemove', function () "
          "{ window.__moves += 1; });</script><p>seat</p>";
    Seen seen;
    auto hooks = hooksFor(seen);
    bool focused = false;
    hooks.focused = [&focused] { return focused; };
    KeyForwardingWebView view(argsFor(site.url("/viewer.html?lan=L1"), false, seen, hooks));
    view.show();
    ASSERT_TRUE(test::pumpUntil(
        [&] { return logged(seen, "viewer: page loaded — kovraInject present"); }, std::chrono::seconds(60)));
    EXPECT_TRUE(logged(seen, "viewer: hover gate CLOSED (pointer moves over this window stay on this computer)"));
    const QString moves
        = QStringLiteral("document.dispatchEvent(new MouseEvent('mousemove', { buttons: 0, bubbles: true }));"
                         "document.dispatchEvent(new MouseEvent('mousemove', { buttons: 1, bubbles: true }));"
                         "window.__kovraHoverGateDropped + ',' + window.__moves");
    EXPECT_EQ(evaluate(view, moves), std::optional<std::string>("1,1"));

    focused = true;
    view.pushSeatFocus(false);
    EXPECT_TRUE(logged(seen, "viewer: hover gate OPEN (this window is key in the active app)"));
    EXPECT_EQ(evaluate(view, moves), std::optional<std::string>("1,3"));
}

TEST(KeyForwardingWebView, ViewOnlyStartOnceAndOneConsoleRecoveryWithin20Seconds)
{
    test::LoopbackPages site;
    site.pages["/connect"] = R"(<script>
window.__kovraSetControl = function (on) { localStorage.setItem("controlOff", String(Number(localStorage.getItem("controlOff") || 0) + (on ? 0 : 1))); };
location.replace("/home");
</script>)";
    site.pages["/home"] = "<p>console home</p>";
    Seen seen;
    KeyForwardingWebView view(argsFor(site.url("/connect?room=R1"), true, seen, hooksFor(seen)));
    view.show();
    // The first landing on "/home" recovers (a console mint, then the seat's page again), which lands
    // on "/home" once more: within 20 s that one is left alone.
    ASSERT_TRUE(test::pumpUntil(
        [&] { return site.count("/connect") == 2 && site.count("/home") == 2; }, std::chrono::seconds(60)));
    test::pumpUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(seen.consoleMints, 1);
    EXPECT_EQ(site.count("/connect"), 2);
    EXPECT_EQ(
        std::count_if(seen.logs.begin(), seen.logs.end(),
            [](const auto& l) { return l.starts_with("console-session: session tab landed on /home"); }),
        1);
    EXPECT_EQ(std::count(seen.logs.begin(), seen.logs.end(),
                  "viewer: auto-started session opened VIEW-ONLY (control is one click away)"),
        1);
    EXPECT_FALSE(view.controlEnabled());
    EXPECT_TRUE(logged(seen,
        "viewer: page loaded — kovraInject MISSING (undefined) — keys/gestures/scroll would die silently"));
}

TEST(KeyForwardingWebView, ClipboardCrossesBothWaysThroughThePage)
{
    test::LoopbackPages site;
    site.pages["/viewer.html"] = kRecorder + R"(<script>
window.__copyOnHost = function (text) { window.webkit.messageHandlers.kovraClip.postMessage(text); };
</script>)";
    auto board = std::make_shared<platform::SimPasteboard>();
    PasteFidelity notes;
    double now = 1'800'000'000;
    vw::ClipboardBridge::Ports ports;
    ports.board = board;
    ports.notes = &notes;
    ports.now = [&] { return now; };
    ports.sharingOn = [] { return true; };
    ports.localIdles = [] { return std::vector<double> { 0.5 }; };
    ports.personCopyNow = [] { return true; };
    auto clip = std::make_shared<vw::ClipboardBridge>(ports);

    Seen seen;
    auto args = argsFor(site.url("/viewer.html?lan=L1"), false, seen, hooksFor(seen));
    args.ports->clipText = nullptr; // the bridge takes them
    args.clip = clip;
    KeyForwardingWebView view(std::move(args));
    view.show();
    ASSERT_TRUE(test::pumpUntil(
        [&] { return logged(seen, "viewer: page loaded — kovraInject present"); }, std::chrono::seconds(60)));

    // The host's copy arrives through the page and lands on this computer's clipboard.
    evaluate(view, "window.__copyOnHost('copied on the host ü'), 1");
    ASSERT_TRUE(
        test::pumpUntil([&] { return board->string() == std::optional<std::string>("copied on the host ü"); },
            std::chrono::seconds(20)));

    // A local copy right before the paste chord goes first, then the chord.
    now += 30;
    board->setContent({ { "text/plain", "copied here" } });
    EXPECT_TRUE(view.handleKey(9, 0x100000, true, "v"));
    std::vector<nlohmann::json> got;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            got = injected(view);
            return got.size() >= 3;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(got[0]["t"], "clip");
    EXPECT_EQ(got[0]["s"], "copied here");
    EXPECT_EQ(
        got[1], (nlohmann::json { { "t", "key" }, { "code", 9 }, { "down", true }, { "flags", 0x100000 } }));
}

// The web seat as the viewer opens it: with automatic quality on in the settings, turning the
// front session's quality to "auto" tells the host the seat's long edge, turning it back to
// "auto" after another tier tells it again, and closing the seat gives the host its own size back
// before the page leaves the room.
// The app's web seat brings the system key tap along each time its page finishes loading (the
// tap's sync asks once whether input may be taken: that call is counted here).
TEST(WebScreen, EachPageLoadSyncsTheAppsKeyTap)
{
    test::LoopbackPages site;
    site.pages["/viewer.html"] = "<p>seat</p>";
    auto& tap = viewer::SystemKeyTap::shared();
    const auto trustedBefore = tap.services().trusted;
    auto syncs = std::make_shared<int>(0);
    tap.services().trusted = [syncs] {
        ++*syncs;
        return false;
    };
    {
        WebScreen screen(
            { "a", "Alpha", site.url("/viewer.html?lan=L1").toString().toStdString(), {}, false, false });
        KeyForwardingWebView& view = *screen.view();
        std::vector<int> syncsAtReady;
        QObject::connect(&view, &KeyForwardingWebView::pageReady, &view, [&](bool ok) {
            if (ok)
                syncsAtReady.push_back(*syncs);
        });
        screen.show();
        ASSERT_TRUE(test::pumpUntil([&] { return syncsAtReady.size() == 1; }, std::chrono::seconds(60)));
        EXPECT_GE(syncsAtReady[0], 1) << "the first load did not sync the tap";
        // The session screen asks the same question when it announces the capture or the tap's
        // level changes (whenever that lands on a loaded machine): the reload must add a sync of
        // its own after the count it started from.
        const int beforeReload = *syncs;
        view.reload();
        ASSERT_TRUE(test::pumpUntil([&] { return syncsAtReady.size() == 2; }, std::chrono::seconds(60)));
        EXPECT_GT(syncsAtReady[1], beforeReload) << "a reload syncs the tap again";
    }
    tap.services().trusted = trustedBefore;
}

TEST(WebScreen, AutoQualityTellsTheHostTheSeatsSizeEachTimeTheSessionTurnsToAuto)
{
    test::LoopbackPages site;
    // The page's leave says which size the host was told last (one request, sent before it returns).
    const std::string leave = R"(<script>
window.kovraLeave = function () {
  var q = window.__got.filter(function (m) { return m.t === "quality"; }).pop();
  var x = new XMLHttpRequest();
  x.open("GET", "/left-after-" + (q ? q.maxDim : "none"), false);
  try { x.send(); } catch (e) {}
};
</script>)";
    site.pages["/viewer.html"] = kRecorder + leave + "<p>seat</p>";
    auto settings = kovra::platform::Defaults::standard();
    settings.setBool("kovraAutoQuality", true);
    auto& telemetry = SessionTelemetry::shared();
    telemetry.setQuality("full");
    {
        WebScreen screen(
            { "a", "Alpha", site.url("/viewer.html?lan=L1").toString().toStdString(), {}, false, false });
        screen.resize(1500, 900);
        screen.show();
        KeyForwardingWebView& view = *screen.view();
        ASSERT_TRUE(test::pumpUntil(
            [&] {
                return evaluate(view, "typeof window.kovraInject") == std::optional<std::string>("function");
            },
            std::chrono::seconds(60)));
        ASSERT_EQ(view.width(), 1500);
        ASSERT_EQ(view.window()->devicePixelRatioF(), 1.0);
        const auto sizes = [&] {
            std::vector<nlohmann::json> out;
            for (auto& m : injected(view))
                if (m["t"] == "quality")
                    out.push_back(m);
            return out;
        };
        EXPECT_TRUE(sizes().empty()) << "nothing is asked while the quality is not auto";

        const nlohmann::json expected { { "t", "quality" }, { "maxDim", 1536 }, { "cropDim", 8192 } };
        telemetry.setQuality("auto");
        std::vector<nlohmann::json> got;
        ASSERT_TRUE(test::pumpUntil(
            [&] {
                got = sizes();
                return !got.empty();
            },
            std::chrono::seconds(20)));
        EXPECT_EQ(got.front(), expected);

        telemetry.setQuality("full");
        const std::size_t before = sizes().size();
        telemetry.setQuality("auto");
        ASSERT_TRUE(test::pumpUntil(
            [&] {
                got = sizes();
                return got.size() > before;
            },
            std::chrono::seconds(20)));
        EXPECT_EQ(got.back(), expected);
    }
    const auto leftAfter = [&] {
        return std::find_if(site.asked.begin(), site.asked.end(),
            [](const std::string& path) { return path.starts_with("/left-after-"); });
    };
    ASSERT_TRUE(test::pumpUntil([&] { return leftAfter() != site.asked.end(); }, std::chrono::seconds(20)))
        << "the page never left";
    EXPECT_EQ(*leftAfter(), "/left-after-0");
    telemetry.setQuality("full");
    settings.remove("kovraAutoQuality");
}

// A session the leg watch moves (home off the relay, off a leg that stopped answering) loads the
// page of the leg it moved to; another device's move leaves it where it is.
TEST(WebScreen, TheLegWatchsMoveLoadsThePageOfTheLegItMovedTo)
{
    test::LoopbackPages site;
    site.pages["/viewer.html"] = "<p>seat</p>";
    auto& moves = LegFailover::shared().liveURL;
    const auto before = moves.get();
    const auto page = [&](const char* leg) {
        return site.url(QStringLiteral("/viewer.html?lan=%1").arg(QLatin1String(leg))).toString().toStdString();
    };
    {
        WebScreen screen({ "a", "Alpha", page("L1"), {}, false, false });
        KeyForwardingWebView& view = *screen.view();
        int loads = 0;
        QObject::connect(&view, &KeyForwardingWebView::pageReady, &view, [&](bool ok) { loads += ok ? 1 : 0; });
        screen.show();
        ASSERT_TRUE(test::pumpUntil([&] { return loads == 1; }, std::chrono::seconds(60)));

        auto live = before;
        live["b"] = page("B");
        moves.set(live);
        live["a"] = page("L2");
        moves.set(live);
        ASSERT_TRUE(test::pumpUntil([&] { return loads == 2; }, std::chrono::seconds(60)))
            << "the moved session's page never loaded";
        EXPECT_EQ(view.url().query(), QStringLiteral("lan=L2"));
        EXPECT_EQ(view.loadedURL().query(), QStringLiteral("lan=L2"));
        EXPECT_EQ(site.count("/viewer.html"), 2)
            << "another device's move loaded a page here";
    }
    moves.set(before);
}

} // namespace
} // namespace kovra::ui::web
