// A web seat opened by the app on a real host: kovra-desktop hosts on its own Xvfb drawn by
// kovra-test-pattern (its media server and gateway on free loopback ports), this process is the
// viewer with the pairing service in process. The viewer model lists the host and opens it; with
// the native seat off the opener gives the request a web seat window, whose page the host's
// gateway serves. Judged from outside: the page's decoded picture against grabs of the host's
// screen with the same frame counter, the X key events an input-only client sees on the host's
// display, and the host's X clipboard read and written with xclip.
#include "app/account/cloud_endpoints.h"
#include "app/ui/open/session_opener.h"
#include "app/ui/session/session_window.h"
#include "app/ui/web/key_forwarding_web_view.h"
#include "app/ui/web/web_screen.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/model/viewer_model.h"
#include "cloud_server.h"
#include "cloud_state.h"
#include "kovra_build_paths.h"
#include "platform/bonjour.h"
#include "platform/defaults.h"
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/pattern_display.h"
#include "support/process_tree.h"
#include "support/temp_home.h"
#include "x_client.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <gtest/gtest.h>

#include <map>
#include <xcb/xcb.h>

using namespace std::chrono_literals;
using kovra::test::await;
using kovra::test::pumpUntil;

namespace {

constexpr const char* kHostDevice = "e2e0000web1h";
constexpr const char* kHostName = "Web host";
constexpr const char* kHostInstallKey = "install-key-of-the-web-host";
constexpr const char* kBearer = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kCode = "W3BS7T";
constexpr uint32_t kKeysymJ = 0x6a;
constexpr double kCloseMatch = 12.0; // mean difference of two encodings of one frame

bool answers(uint16_t port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(500);
}

// xclip on a display: sets the clipboard (when `text` is given, xclip stays to serve it) or reads it.
QProcess* xclip(const std::string& display, const std::optional<std::string>& text)
{
    auto* run = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    run->setProcessEnvironment(env);
    if (text) {
        run->start(QStringLiteral("xclip"), { QStringLiteral("-selection"), QStringLiteral("clipboard") });
        run->waitForStarted(5000);
        run->write(QByteArray::fromStdString(*text));
        run->closeWriteChannel();
    } else {
        run->start(QStringLiteral("xclip"),
            { QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard") });
        run->waitForFinished(5000);
    }
    return run;
}

std::string hostClipboard(const std::string& display)
{
    std::unique_ptr<QProcess> run(xclip(display, std::nullopt));
    return run->readAllStandardOutput().toStdString();
}

std::optional<std::string> evaluateOnPage(QWebEnginePage* page, const QString& expression)
{
    auto result = std::make_shared<std::optional<std::string>>();
    auto done = std::make_shared<bool>(false);
    page->runJavaScript(expression, QWebEngineScript::MainWorld, [result, done](const QVariant& v) {
        if (v.isValid())
            *result = v.toString().toStdString();
        *done = true;
    });
    pumpUntil([&] { return *done; }, 20s);
    return *result;
}

// The page's video as decoded now, as a PNG data URL ("" before the first frame).
const char* kVideoGrab = R"JS((function () {
  var v = document.getElementById("screen");
  if (!v || !v.videoWidth) return "";
  var c = document.createElement("canvas");
  c.width = v.videoWidth; c.height = v.videoHeight;
  c.getContext("2d").drawImage(v, 0, 0);
  return c.toDataURL("image/png");
})())JS";

std::optional<kovra::glass::WindowGrab> pageGrab(QWebEnginePage* page)
{
    const auto url = evaluateOnPage(page, QString::fromLatin1(kVideoGrab));
    const std::string prefix = "data:image/png;base64,";
    if (!url || url->rfind(prefix, 0) != 0)
        return std::nullopt;
    const QImage image = QImage::fromData(
        QByteArray::fromBase64(QByteArray::fromStdString(url->substr(prefix.size()))), "PNG")
                             .convertToFormat(QImage::Format_ARGB32);
    if (image.isNull())
        return std::nullopt;
    kovra::glass::WindowGrab grab;
    grab.width = image.width();
    grab.height = image.height();
    grab.bgra.resize(size_t(grab.width) * size_t(grab.height) * 4);
    for (int y = 0; y < grab.height; ++y)
        std::memcpy(grab.bgra.data() + size_t(y) * size_t(grab.width) * 4, image.constScanLine(y),
            size_t(grab.width) * 4);
    return grab;
}

void endProcess(QProcess* process)
{
    if (!process || process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    if (!process->waitForFinished(10000)) {
        process->kill();
        process->waitForFinished(5000);
    }
}

TEST(WebSeatHostE2E, TheAppOpensAWebSeatThatShowsTypesIntoAndSharesTheClipboardWithTheHost)
{
    qputenv("GST_REGISTRY", QByteArrayLiteral(KOVRA_E2E_GST_REGISTRY));
    const uint16_t serverPort = kovra::test::freeLoopbackPort();
    uint16_t gatewayPort = kovra::test::freeLoopbackPort();
    while (gatewayPort == serverPort)
        gatewayPort = kovra::test::freeLoopbackPort();

    // The pairing service knows the host and shows its code.
    kovra::test::TempHome hostHome;
    kovra::cloud::CloudSettings cloudSettings;
    cloudSettings.bearer = kBearer;
    kovra::cloud::CloudServer cloud(cloudSettings, (hostHome.path() + "/cloud.json").toStdString());
    ASSERT_TRUE(cloud.listenPlain(QHostAddress::LocalHost, 0));
    kovra::cloud::DeviceRecord record;
    record.deviceId = kHostDevice;
    record.installKey = kHostInstallKey;
    record.name = kHostName;
    record.platform = "linux";
    record.lanIps = { "127.0.0.1" }; // its LAN hint: the only address the viewer shows its grant
    cloud.state().registerDevice(record);
    cloud.offerPairingCode(kCode, kHostDevice);
    const std::string pairingBase = "http://127.0.0.1:" + std::to_string(cloud.port());
    const auto serviceSettings = [&](const kovra::platform::Defaults& settings) {
        settings.setString("cloud.pairingBase", pairingBase);
        settings.setBool("cloud.allowPlainForTests", true);
        settings.setString("cloud.bearer", kBearer);
        settings.setString("cloud.defaultRelayUrl", "");
    };
    {
        const auto settings = kovra::platform::Defaults::standard();
        settings.setString("device_id_v1", kHostDevice);
        settings.setString("install_key_v1", kHostInstallKey);
        settings.setInteger("host.serverPort", serverPort);
        settings.setInteger("host.gatewayPort", gatewayPort);
        settings.setBool("host.loopbackOnly", true);
        serviceSettings(settings);
    }

    kovra::test::PatternDisplay display(640, 480, 30);
    ASSERT_TRUE(display.ok()) << "Xvfb or kovra-test-pattern did not start";
    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display.display()));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("KOVRA_CODEC")); // undeclared viewers get H.264, which the page decodes
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(QStringLiteral(KOVRA_DESKTOP_PATH), {});
    ASSERT_TRUE(host.waitForStarted(10000));
    const auto hostOutput = [&] { return host.readAll().toStdString(); };
    ASSERT_TRUE(pumpUntil(
        [&] {
            return kovra::test::descendantNamed(pid_t(host.processId()), "zadivur-server")
                && answers(serverPort) && answers(gatewayPort);
        },
        60s))
        << "the host did not start its servers\n"
        << hostOutput();

    // This process is the viewer, with its own settings; the native seat stays off.
    kovra::test::TempHome viewerHome;
    {
        const auto settings = kovra::platform::Defaults::standard();
        settings.setString("device_id_v1", "e2e0000web1v");
        serviceSettings(settings);
    }
    kovra::viewerConnectServices().gatewayPort = gatewayPort;
    auto browser = std::make_unique<kovra::platform::SimBonjourBrowser>();
    browser->announce({ kHostName, "127.0.0.1", gatewayPort, { { "id", kHostDevice } } });
    kovra::LANBrowser::shared().setBrowser(std::move(browser));

    // Pairing by the host's code; the host's side approves.
    const auto viewerCredentials = kovra::deviceCredentialsSource();
    const auto pairing = await(kovra::ViewerAPI::requestPair(kCode), 10s);
    ASSERT_TRUE(pairing);
    kovra::deviceCredentialsSource() = [] {
        return kovra::DeviceCredentials { kHostDevice, kHostInstallKey };
    };
    std::optional<std::string> rid;
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto waiting = await(kovra::ViewerAPI::incomingPairRequests(), 10s);
            if (!waiting.empty())
                rid = waiting.front().id;
            return rid.has_value();
        },
        30s));
    ASSERT_TRUE(await(kovra::ViewerAPI::respondPair(*rid, true), 10s));
    kovra::deviceCredentialsSource() = viewerCredentials;
    ASSERT_TRUE(pumpUntil(
        [&] { return await(kovra::ViewerAPI::pollPair(*pairing), 10s).status == "approved"; }, 30s));

    // The model lists the host and opens it; the opener makes the web seat window.
    kovra::viewer::ViewerModel model;
    kovra::viewer::ViewerSessionOpener opener(
        { &model.dashboard(), nullptr, true, &kovra::ui::web::makeWebSeatWindow, {} });
    model.openSession = [&](const kovra::viewer::SessionRequest& request) {
        opener.openRequest(request, kovra::ViewerDevice {});
    };
    model.refresh();
    ASSERT_TRUE(pumpUntil([&] { return !model.devices().empty(); }, 30s)) << "the host was not listed";
    model.connectDevice(model.devices().front(), false);
    ASSERT_TRUE(pumpUntil([&] { return !opener.webSeats().empty(); }, 60s))
        << "no web seat window; model says " << model.errorText.get().value_or("nothing");
    auto* window = dynamic_cast<kovra::ui::web::WebScreen*>(opener.webSeats().front());
    ASSERT_TRUE(window);
    ASSERT_EQ(opener.windows().size(), 1u) << "the web seat is not in a session window";
    EXPECT_TRUE(opener.windows().front()->isAncestorOf(window));
    EXPECT_EQ(window->windowTitle().toStdString(), kHostName);
    QWebEnginePage* page = window->view()->page();

    // The host's screen: a page frame and a host grab with the same counter are the same picture.
    std::map<uint16_t, kovra::glass::WindowGrab> hostFrames;
    std::optional<double> best;
    pumpUntil(
        [&] {
            if (auto grab = kovra::glass::grabWindow(display.display()))
                if (const auto n = kovra::test::readPatternCounter(
                        grab->bgra.data(), grab->width * 4, grab->width, grab->height)) {
                    hostFrames[*n] = std::move(*grab);
                    while (hostFrames.size() > 120)
                        hostFrames.erase(hostFrames.begin());
                }
            const auto shown = pageGrab(page);
            if (!shown)
                return false;
            const auto n = kovra::test::readPatternCounter(
                shown->bgra.data(), shown->width * 4, shown->width, shown->height);
            const auto same = n ? hostFrames.find(*n) : hostFrames.end();
            if (same == hostFrames.end())
                return false;
            const double difference = kovra::glass::meanDifference(*shown, same->second);
            if (!best || difference < *best)
                best = difference;
            return difference < kCloseMatch;
        },
        90s);
    ASSERT_TRUE(best) << "the page never showed a host frame; it says "
                      << evaluateOnPage(page, "document.getElementById('status').textContent").value_or("?") << "\n"
                      << hostOutput();
    EXPECT_LT(*best, kCloseMatch);

    // The picture keeps coming while the host's screen moves: a browser that cannot take the
    // host's packets shows a few frames and then stops for good.
    const auto framesShown = [&] {
        const auto text = evaluateOnPage(page,
            QStringLiteral(
                "String(document.getElementById('screen').getVideoPlaybackQuality().totalVideoFrames)"));
        return text ? QString::fromStdString(*text).toLongLong() : -1;
    };
    const long long framesBefore = framesShown();
    long long framesNow = framesBefore;
    EXPECT_TRUE(pumpUntil([&] { return (framesNow = framesShown()) >= framesBefore + 30; }, 10s))
        << "the page showed " << framesNow - framesBefore << " new frames in 10 s";

    // A key typed into the web view lands on the host's display as X key events.
    kovra::glass::XInputWatch hostInput(display.display());
    ASSERT_TRUE(hostInput.ok());
    window->view()->setFocus();
    QWidget* typing = window->view()->focusProxy() ? window->view()->focusProxy() : window->view();
    bool typed = false;
    for (int attempt = 0; attempt < 10 && !typed; ++attempt) {
        hostInput.refocus();
        hostInput.clear();
        QTest::keyClick(typing, Qt::Key_J);
        typed = hostInput.waitFor(
            [](const std::vector<kovra::glass::XInputWatch::Event>& events) {
                bool down = false, up = false;
                for (const auto& e : events) {
                    down = down || (e.type == XCB_KEY_PRESS && e.keysym == kKeysymJ);
                    up = up || (e.type == XCB_KEY_RELEASE && e.keysym == kKeysymJ);
                }
                return down && up;
            },
            3s, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
    }
    EXPECT_TRUE(typed) << "J typed into the web view did not reach the host's display";

    // The page's control checkbox, clicked off, keeps typed keys on this computer; clicked on again,
    // they reach the host again.
    const auto clickCheckbox = [&] {
        const auto rect = evaluateOnPage(page,
            "(function(){var r=document.getElementById('ctrl').getBoundingClientRect();"
            "return Math.round(r.left+r.width/2)+','+Math.round(r.top+r.height/2);})()");
        ASSERT_TRUE(rect);
        const auto parts = QString::fromStdString(*rect).split(QLatin1Char(','));
        ASSERT_EQ(parts.size(), 2);
        QTest::mouseClick(typing, Qt::LeftButton, {}, QPoint(parts[0].toInt(), parts[1].toInt()));
    };
    const auto controlIs = [&](bool on) {
        return pumpUntil(
            [&] {
                return evaluateOnPage(page, "String(document.getElementById('ctrl').checked)")
                    == (on ? "true" : "false");
            },
            5s);
    };
    const auto typeJ = [&](std::chrono::milliseconds wait) {
        hostInput.refocus();
        hostInput.clear();
        QTest::keyClick(typing, Qt::Key_J);
        return hostInput.waitFor(
            [](const std::vector<kovra::glass::XInputWatch::Event>& events) {
                return std::any_of(events.begin(), events.end(),
                    [](const auto& e) { return e.type == XCB_KEY_PRESS && e.keysym == kKeysymJ; });
            },
            wait, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
    };
    clickCheckbox();
    ASSERT_TRUE(controlIs(false)) << "a click on the control checkbox did not turn it off";
    EXPECT_FALSE(typeJ(2s)) << "with control off a typed key still reached the host";
    clickCheckbox();
    ASSERT_TRUE(controlIs(true)) << "a second click did not turn control on again";
    EXPECT_TRUE(typeJ(5s)) << "with control on again a typed key did not reach the host";

    // The clipboard, host to viewer: a copy on the host lands on this computer's clipboard.
    std::unique_ptr<QProcess> serving(xclip(display.display(), std::string("copied on the host")));
    EXPECT_TRUE(pumpUntil(
        [&] { return QGuiApplication::clipboard()->text() == QStringLiteral("copied on the host"); }, 30s))
        << "this computer's clipboard holds '" << QGuiApplication::clipboard()->text().toStdString() << "'";
    endProcess(serving.get());

    // Viewer to host: a copy here goes with the paste chord, before the chord itself.
    QGuiApplication::clipboard()->setText(QStringLiteral("copied on the viewer"));
    bool pasted = false;
    for (int attempt = 0; attempt < 5 && !pasted; ++attempt) {
        window->view()->handleKey(9, 0x100000, true, QStringLiteral("v"));
        window->view()->handleKey(9, 0x100000, false, QStringLiteral("v"));
        pasted = pumpUntil([&] { return hostClipboard(display.display()) == "copied on the viewer"; }, 10s);
    }
    EXPECT_TRUE(pasted) << "the host's clipboard holds '" << hostClipboard(display.display()) << "'";

    opener.closeAll("the test ends");
    endProcess(&host);
    if (HasFailure())
        std::fprintf(stderr, "--- host output ---\n%s\n", hostOutput().c_str());
}

} // namespace
