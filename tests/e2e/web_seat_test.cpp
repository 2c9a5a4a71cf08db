// A web seat showing a host's screen: the stand-in media server (a child process, JSON frames for
// the browser), a host room publishing a private Xvfb display drawn by kovra-test-pattern as H.264
// Constrained Baseline, and the web seat loading the stand-in session page, which joins the room in
// Chromium. The pattern's frame counter is read back from the page's own decoded video; a key the
// seat forwards, and every other kind of message it sends (text, clipboard, picture settings,
// pointer, wheel), arrives at the host room as a control message, and at no other participant.
#include "app/rail/netns_case.h"
#include "app/ui/web/key_forwarding_web_view.h"
#include "app/viewer/web/loopback_pages.h"
#include "kovra_build_paths.h"
#include "parlane/codec/kovra_video_decoder_factory.h"
#include "parlane/codec/kovra_video_encoder_factory.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/track/buffer_capturer.h"
#include "parlane/track/local_video_track.h"
#include "parlane/types/video_codec.h"
#include "support/async_wait.h"
#include "support/display_feed.h"
#include "support/pattern_display.h"
#include "support/zadivur_server_child.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <unistd.h>

using namespace parlane;
using namespace std::chrono_literals;
namespace platform = kovra::platform;

namespace {

constexpr int kSeatWidth = 640;
constexpr int kSeatHeight = 480;
constexpr const char* kHost = "mac-host-1";
constexpr const char* kSeat = "kovra-web-seat";

class HostWatch : public RoomDelegate {
public:
    void roomParticipantDidReceiveData(Room&, const std::shared_ptr<RemoteParticipant>& from,
        const std::string& data, const std::string& topic, EncryptionType) override
    {
        std::lock_guard lock(mutex_);
        received_.push_back(
            (from && from->identity() ? from->identity()->stringValue() : "?") + "|" + topic + "|" + data);
    }
    bool hasReceived(const std::string& line) const
    {
        std::lock_guard lock(mutex_);
        return std::find(received_.begin(), received_.end(), line) != received_.end();
    }
    /// The control verbs ("t") received from `identity`.
    std::set<std::string> verbsFrom(const std::string& identity) const
    {
        std::lock_guard lock(mutex_);
        std::set<std::string> verbs;
        for (const auto& line : received_) {
            if (line.rfind(identity + "|control|", 0) != 0)
                continue;
            const auto message = nlohmann::json::parse(line.substr(identity.size() + 9), nullptr, false);
            if (message.is_object())
                verbs.insert(message.value("t", ""));
        }
        return verbs;
    }
    /// The packets received from `identity`, one per line.
    std::string from(const std::string& identity) const
    {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& line : received_)
            if (line.rfind(identity + "|", 0) == 0)
                text += line + "\n";
        return text;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
};

std::string readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

std::optional<std::string> evaluate(kovra::ui::web::KeyForwardingWebView& view, const QString& expression)
{
    auto result = std::make_shared<std::optional<std::string>>();
    auto done = std::make_shared<bool>(false);
    view.page()->runJavaScript(expression, QWebEngineScript::MainWorld, [result, done](const QVariant& v) {
        if (v.isValid())
            *result = v.toString().toStdString();
        *done = true;
    });
    kovra::test::pumpUntil([&] { return *done; }, 20s);
    return *result;
}

// A move, a left click and a wheel notch in the middle of the page's picture, as a person's mouse
// makes them.
const char* kPointerOverPicture = R"JS((function () {
  var v = document.getElementById("screen"), r = v.getBoundingClientRect();
  var at = { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true };
  v.dispatchEvent(new MouseEvent("mousemove", at));
  v.dispatchEvent(new MouseEvent("mousedown", Object.assign({ button: 0, detail: 1 }, at)));
  window.dispatchEvent(new MouseEvent("mouseup", Object.assign({ button: 0 }, at)));
  v.dispatchEvent(new WheelEvent("wheel", Object.assign({ deltaY: 3, deltaMode: 1 }, at)));
  return "ok";
})())JS";

// Reads the pattern's counter (16 blocks of 16×16 pixels, top left, bit 0 leftmost, white = set)
// from the page's video as decoded now; -1 when a block is neither dark nor bright.
const char* kCounterReader = R"JS((function () {
  var v = document.getElementById("screen");
  if (!v || v.videoWidth !== 640) return "none";
  var c = window.__counterCanvas || (window.__counterCanvas = document.createElement("canvas"));
  c.width = 640; c.height = 480;
  var g = c.getContext("2d", { willReadFrequently: true });
  g.drawImage(v, 0, 0, 640, 480);
  var n = 0;
  for (var i = 0; i < 16; i++) {
    var p = g.getImageData(i * 16 + 8, 8, 1, 1).data, y = (p[0] + p[1] + p[2]) / 3;
    if (y > 170) n |= 1 << i; else if (y > 85) return "-1";
  }
  return String(n);
})())JS";

// The seat shows the host's screen, and every kind of message it sends reaches the host room alone.
// With `endedByHost` the person at the host then disconnects the seat: it shows the end and stays
// out of the room (no join of its own once the host's picture stops) until Reconnect here.
void seatShowsAndSendsEverything(bool endedByHost = false)
{
    kovra::webrtc::initialize();
    LocalParticipant::setAudioEngineAvailability(AudioEngineAvailability::none());
    kovra::test::PatternDisplay display(kSeatWidth, kSeatHeight, 30);
    ASSERT_TRUE(display.ok()) << "Xvfb or kovra-test-pattern did not start";
    kovra::test::ZadivurServerChild server;
    ASSERT_TRUE(server.start()) << server.output().toStdString();
    // The page asks for JSON text frames itself ("frames=json"): the server's own setting stays off.

    RoomEngineOptions engine;
    engine.factory = std::make_shared<kovra::webrtc::PeerConnectionFactory>(
        std::make_shared<KovraVideoEncoderFactory>(), std::make_shared<KovraVideoDecoderFactory>());
    engine.loopbackOnly = true;
    auto watch = std::make_shared<HostWatch>();
    auto host = Room::create(watch, std::nullopt, std::nullopt, engine);
    kovra::test::await(host->connect(server.url(), server.token(kHost)), 20s);

    auto track = LocalVideoTrack::createBufferTrack(Track::screenShareVideoName,
        Track::Source::screenShareVideo, BufferCaptureOptions({ kSeatWidth, kSeatHeight }, 30), false);
    auto capturer = std::dynamic_pointer_cast<BufferCapturer>(track->capturer());
    ASSERT_TRUE(capturer);
    auto feed = kovra::test::feedDisplay(display.display(), capturer);
    ASSERT_TRUE(feed.stream);
    VideoPublishOptions options;
    options.preferredCodec = VideoCodec::h264(); // what Chromium's web view decodes
    options.simulcast = false;
    auto publication = kovra::test::await(host->localParticipant()->publish(track, options), 30s);
    ASSERT_TRUE(publication);
    // Another participant of the room, which must hear nothing of what the seat sends the host.
    auto bystander = std::make_shared<HostWatch>();
    auto observer = Room::create(bystander, std::nullopt, std::nullopt, engine);
    kovra::test::await(observer->connect(server.url(), server.token("lan-viewer-observer")), 20s);

    // The session page is served on loopback as it stands in the source tree.
    kovra::test::LoopbackPages site;
    site.pages["/connect"] = readFile(QStringLiteral(KOVRA_SOURCE_SHARE_DIR "/viewer.html"));
    ASSERT_FALSE(site.pages["/connect"].empty());
    QUrl url = site.url("/connect");
    url.setQuery(QStringLiteral("url=%1&room=desk&token=%2")
                     .arg(QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(server.url()))),
                         QString::fromStdString(server.token(kSeat))));

    std::vector<std::string> logs, hostData;
    kovra::ui::web::KeyForwardingWebView::Args args;
    args.url = url;
    args.ports = kovra::viewer::web::PageSinkPorts {};
    args.ports->hostData = [&](const std::string& json) { hostData.push_back(json); };
    args.hooks.log = [&](const std::string& line) { logs.push_back(line); };
    args.hooks.absorbing = [] { return false; };
    args.registerSeat = false;
    args.switches
        = kovra::viewer::web::AutoQualitySwitches { [](const char*) { return std::optional<std::string>(); },
              [] { return std::optional<bool>(false); } };
    kovra::ui::web::KeyForwardingWebView view(std::move(args));
    view.resize(kSeatWidth, kSeatHeight);
    view.show();

    std::set<std::string> counters;
    const bool moving = kovra::test::pumpUntil(
        [&] {
            const auto c = evaluate(view, QString::fromLatin1(kCounterReader));
            if (c && *c != "none" && *c != "-1")
                counters.insert(*c);
            return counters.size() >= 5;
        },
        90s);
    EXPECT_TRUE(moving) << "pattern counters read from the page: " << counters.size() << "; page says "
                        << evaluate(view, "document.getElementById('status').textContent").value_or("?")
                        << "\n--- zadivur-server output ---\n"
                        << server.output().toStdString();

    // The host's floor names the seat by its identity in the room: the page says it is the seat.
    kovra::test::await(
        host->localParticipant()->publish(QByteArray::fromStdString(std::string(R"({"t":"floor","holder":")")
                                              + kSeat + R"(","name":"laptop"})"),
            DataPublishOptions(std::nullopt, { ParticipantIdentity(kSeat) }, "control", true)),
        10s);
    EXPECT_TRUE(kovra::test::pumpUntil(
        [&] {
            return std::any_of(hostData.begin(), hostData.end(),
                [](const std::string& json) { return json.find(R"("mine":true)") != std::string::npos; });
        },
        20s))
        << "the seat did not read the host's floor as its own: " << ::testing::PrintToString(hostData);

    // Command-Shift-K goes to the host as a key message over the page's data channel.
    EXPECT_TRUE(view.handleKey(40, 0x120000, true, "K"));
    const std::string down
        = std::string(kSeat) + R"(|control|{"t":"key","code":40,"down":true,"flags":1179648})";
    EXPECT_TRUE(kovra::test::pumpUntil([&] { return watch->hasReceived(down); }, 30s));

    // Every other kind the seat sends, by both roads into the page's sender: what the app injects
    // (typed text, a clipboard push, the picture's settings) and the page's own pointer and wheel
    // over the picture.
    view.insertText(QStringLiteral("pw"), false, std::nullopt);
    for (const char* message :
        { R"({"t":"clip","s":"secret-clip"})", R"({"t":"quality","maxDim":1280,"cropDim":0})",
            R"({"t":"fps","target":30})", R"({"t":"budget","mbps":12})",
            R"({"t":"viewSize","w":640,"h":480})", R"({"t":"releaseModifiers"})" })
        view.injectJSON(message);
    EXPECT_EQ(evaluate(view, QString::fromLatin1(kPointerOverPicture)), "ok");
    const std::set<std::string> kinds { "key", "text", "clip", "quality", "fps", "budget", "viewSize",
        "releaseModifiers", "move", "down", "up", "scroll" };
    EXPECT_TRUE(kovra::test::pumpUntil(
        [&] {
            const auto heard = watch->verbsFrom(kSeat);
            return std::includes(heard.begin(), heard.end(), kinds.begin(), kinds.end());
        },
        30s))
        << "the host heard: " << watch->from(kSeat) << "\n--- zadivur-server output ---\n"
        << server.output().toStdString();
    kovra::test::pumpUntil([] { return false; }, 1s); // stragglers, if any, arrive
    EXPECT_EQ(bystander->from(kSeat), "") << "what the seat sends is addressed to the host alone";

    // The browser was offered NACK and RTX for the picture and took them in its answer.
    EXPECT_TRUE(server.output().contains("media: the subscriber's answer takes RTX for lost video packets"))
        << server.output().toStdString();

    const auto logged = [&](const std::string& piece) {
        return std::any_of(
            logs.begin(), logs.end(), [&](const std::string& line) { return line.find(piece) != std::string::npos; });
    };
    if (endedByHost) {
        // The notice the host's menu sends before it removes the seat.
        kovra::test::await(host->localParticipant()->publish(
                               QByteArrayLiteral(R"({"t":"evicted","reason":"disconnectedByHost","by":"host"})"),
                               DataPublishOptions(std::nullopt, { ParticipantIdentity(kSeat) }, "control", true)),
            10s);
        EXPECT_TRUE(kovra::test::pumpUntil([&] { return logged("disconnected this session."); }, 20s))
            << "the seat did not take the host's disconnect";
        // The host removes the seat from its room, as its menu does: a seat that did not honour the
        // end hears nothing of the host for 5 s and joins again.
        const auto removed = kovra::test::postAsAdmin(server.port(), "/twirp/zadivur.RoomService/RemoveParticipant",
            server.adminKey(server.roomName()), { { "room", server.roomName() }, { "identity", kSeat } });
        // 404: the seat had already left the room on the notice.
        EXPECT_TRUE(removed.status == 200 || removed.status == 404) << removed.status << " " << removed.body;
        EXPECT_FALSE(kovra::test::pumpUntil([&] { return logged("session page joins again"); }, 12s))
            << "the seat came back by itself after the host ended it";
        // The person here asks again: the ended card's Reconnect.
        auto* ended = view.findChild<QWidget*>(QStringLiteral("kovra.web.ended"));
        ASSERT_TRUE(ended && ended->isVisible()) << "no ended card over the seat";
        auto* again = ended->findChild<QPushButton*>();
        ASSERT_TRUE(again);
        again->click();
        EXPECT_TRUE(kovra::test::pumpUntil(
            [&] { return logged("session page joins again (Reconnect on the seat's ended card"); }, 10s));
        feed.stream->stop();
        kovra::test::await(observer->disconnect(), 10s);
        kovra::test::await(host->disconnect(), 10s);
        server.stop();
        return;
    }
    feed.stream->stop();
    kovra::test::await(observer->disconnect(), 10s);
    kovra::test::await(host->disconnect(), 10s);
    server.stop();
}

TEST(WebSeatE2E, TheSeatShowsTheHostsScreenAndSendsEveryKindOfMessageToTheHostAlone)
{
    seatShowsAndSendsEverything();
}

// The person at the host disconnects the seat from its menu: the seat honours it until asked here.
TEST(WebSeatE2E, AHostsDisconnectEndsTheSeatUntilReconnectIsPressedHere)
{
    seatShowsAndSendsEverything(true);
}

// A computer whose only network interface is loopback (the host's loopback-only setting, a machine
// off every network): the same, in a network namespace of the case's own with only `lo` up.
TEST(WebSeatE2E, WithLoopbackTheOnlyInterfaceTheSeatStillSendsEveryKindOfMessage)
{
    RAIL_IN_NAMESPACE();
    const auto up = platform::runProcess({ .program = "ip", .arguments = { "link", "set", "lo", "up" } }, 5s);
    ASSERT_TRUE(up.status.succeeded()) << up.standardError;
    const auto links = platform::runProcess({ .program = "ip", .arguments = { "-o", "link" } }, 5s);
    ASSERT_EQ(std::count(links.standardOutput.begin(), links.standardOutput.end(), '\n'), 1)
        << "only lo: " << links.standardOutput;
    seatShowsAndSendsEverything();
}

} // namespace
