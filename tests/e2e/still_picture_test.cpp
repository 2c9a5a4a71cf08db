// A still screen after scrolling, on the host road as a person's machine runs it: kovra-desktop
// hosts a private Xvfb where an X client here draws lines of small dark strokes on white (text, to
// an encoder) and scrolls them quickly; a viewer here decodes the host's picture with the client's
// own decoders. Two seconds after the last change the decoded picture must equal the screen
// closely: what the encoder sent coarsely while the lines moved (faint traces of earlier lines)
// has to be refined away once the screen stops. Once per codec the host is pinned to: H.264 (a
// host pinned to H.265 sends this viewer nothing it decodes, as it declares no H.265).
// A lost packet is asked for again and resent (a picture broken by one unrepaired measures near
// 16 dB whatever the encoder does afterwards): on a busy machine the kernel's default socket
// receive buffers and the media server's forwarding queue drop parts of the key-frame bursts at
// the host's opening rate of 40 Mbit/s.
#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_services.h"
#include "cloud_server.h"
#include "cloud_state.h"
#include "kovra_build_paths.h"
#include "parlane/codec/kovra_video_decoder_factory.h"
#include "parlane/codec/kovra_video_encoder_factory.h"
#include "parlane/participant/local_participant.h"
#include "platform/defaults.h"
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/scripted_viewer.h"
#include "support/temp_home.h"
#include "support/xvfb_server.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <cmath>
#include <xcb/xcb.h>

using namespace std::chrono_literals;
using kovra::test::await;
using kovra::test::pumpUntil;

namespace {

constexpr const char* kHostDevice = "e2e0000000cd";
constexpr const char* kHostRoom = "kovra-e2e0000000cd";
constexpr const char* kBearer = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
constexpr const char* kGrant = "grant-of-the-still-viewer";
constexpr int kStillWidth = 1280;
constexpr int kStillHeight = 720;
constexpr int kLine = 16; // pixels per line of "text"

// An X client drawing lines of text-like strokes on a white full-screen window, and scrolling them.
class TextScreen {
public:
    explicit TextScreen(const std::string& display)
    {
        c_ = xcb_connect(display.c_str(), nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        root_ = screen->root;
        window_ = xcb_generate_id(c_);
        const uint32_t values[] = { 0xffffff, 1 };
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, kStillWidth, kStillHeight, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
            values);
        xcb_map_window(c_, window_);
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, window_, 0, nullptr);
        for (int row = 0; row < kStillHeight / kLine; ++row)
            drawLine(row, row);
        sync();
    }
    ~TextScreen() { xcb_disconnect(c_); }
    bool ok() const { return xcb_connection_has_error(c_) == 0; }

    // Moves every line up by one and writes line `n` at the bottom.
    void scroll(int n)
    {
        xcb_copy_area(c_, window_, window_, gc_, 0, kLine, 0, 0, kStillWidth, kStillHeight - kLine);
        drawLine(kStillHeight / kLine - 1, n);
        sync();
    }

    // The screen as the X server shows it, tightly packed BGRX.
    std::vector<uint8_t> grab() const
    {
        std::vector<uint8_t> out;
        auto* reply = xcb_get_image_reply(c_,
            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, kStillWidth, kStillHeight, ~0u),
            nullptr);
        if (!reply)
            return out;
        const uint8_t* data = xcb_get_image_data(reply);
        out.assign(data, data + size_t(kStillWidth) * kStillHeight * 4);
        free(reply);
        return out;
    }

private:
    // Line `n` in row `row`: a white band with glyph-like dark strokes that differ from line to line.
    void drawLine(int row, int n)
    {
        const uint32_t white = 0xffffff;
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &white);
        const xcb_rectangle_t band { 0, int16_t(row * kLine), kStillWidth, kLine };
        xcb_poly_fill_rectangle(c_, window_, gc_, 1, &band);
        std::vector<xcb_rectangle_t> strokes;
        uint32_t seed = uint32_t(n) * 2654435761u + 12345u;
        const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u, seed >> 16; };
        const int top = row * kLine + 3;
        for (int x = 8; x + 8 < kStillWidth; x += 8) {
            if (next() % 7 == 0)
                continue; // a space
            const uint32_t shape = next();
            strokes.push_back({ int16_t(x + int(shape % 5)), int16_t(top), 1, 10 }); // stem
            strokes.push_back({ int16_t(x), int16_t(top + 2 + int(shape >> 3) % 7), 6, 1 }); // bar
            if (shape & 0x100)
                strokes.push_back({ int16_t(x + 5), int16_t(top + 4), 1, 6 });
        }
        const uint32_t ink = 0x202020;
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &ink);
        xcb_poly_fill_rectangle(c_, window_, gc_, uint32_t(strokes.size()), strokes.data());
    }
    void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
};

// PSNR in dB of a decoded BGRA picture against a BGRX screen grab of the same size (RGB channels).
double psnr(const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& screen)
{
    double squared = 0;
    size_t samples = 0;
    for (size_t i = 0; i + 3 < decoded.size() && i + 3 < screen.size(); i += 4) {
        for (size_t k = 0; k < 3; ++k) {
            const double d = double(decoded[i + k]) - double(screen[i + k]);
            squared += d * d;
        }
        samples += 3;
    }
    if (samples == 0)
        return 0;
    const double mse = squared / double(samples);
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

class StillPictureTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        home_ = std::make_unique<kovra::test::TempHome>();
        qputenv("GST_REGISTRY", QByteArrayLiteral(KOVRA_E2E_GST_REGISTRY));
        kovra::webrtc::initialize();
        parlane::LocalParticipant::setAudioEngineAvailability(parlane::AudioEngineAvailability::none());
        xvfb_ = std::make_unique<kovra::test::XvfbServer>(kStillWidth, kStillHeight);
        ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
        screen_ = std::make_unique<TextScreen>(xvfb_->display());
        ASSERT_TRUE(screen_->ok());
        serverPort_ = kovra::test::freeLoopbackPort();
        gatewayPort_ = kovra::test::freeLoopbackPort();
        while (gatewayPort_ == serverPort_)
            gatewayPort_ = kovra::test::freeLoopbackPort();

        kovra::cloud::CloudSettings cloudSettings;
        cloudSettings.bearer = kBearer;
        cloud_ = std::make_unique<kovra::cloud::CloudServer>(
            cloudSettings, (home_->path() + "/cloud.json").toStdString());
        ASSERT_TRUE(cloud_->listenPlain(QHostAddress::LocalHost, 0));
        cloud_->state().addGrant(kGrant, kHostRoom);

        const auto settings = kovra::platform::Defaults::standard();
        settings.setString("device_id_v1", kHostDevice);
        settings.setInteger("host.serverPort", serverPort_);
        settings.setInteger("host.gatewayPort", gatewayPort_);
        settings.setBool("host.loopbackOnly", true);
        settings.setString("cloud.pairingBase", "http://127.0.0.1:" + std::to_string(cloud_->port()));
        settings.setBool("cloud.allowPlainForTests", true);
        settings.setString("cloud.bearer", kBearer);
        settings.setString("cloud.defaultRelayUrl", "");

        host_ = std::make_unique<QProcess>();
        host_->setProgram(QStringLiteral(KOVRA_DESKTOP_PATH));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(xvfb_->display()));
        env.insert(QStringLiteral("KOVRA_CODEC"), QString::fromLatin1(GetParam()));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        host_->setProcessEnvironment(env);
        host_->setProcessChannelMode(QProcess::MergedChannels);
        host_->start();
        ASSERT_TRUE(host_->waitForStarted(10000));

        engine_.factory = std::make_shared<kovra::webrtc::PeerConnectionFactory>(
            std::make_shared<parlane::KovraVideoEncoderFactory>(),
            std::make_shared<parlane::KovraVideoDecoderFactory>());
        engine_.loopbackOnly = true;
        auto& services = kovra::viewerConnectServices();
        services.gatewayPort = gatewayPort_;
        services.coldRoundWait = 10ms;
    }

    void TearDown() override
    {
        if (viewer_) {
            try {
                await(viewer_->leave(), 10s);
            } catch (const std::exception&) {
            }
            viewer_.reset();
        }
        if (host_ && host_->state() != QProcess::NotRunning) {
            host_->terminate();
            if (!host_->waitForFinished(10000)) {
                host_->kill();
                host_->waitForFinished(5000);
            }
        }
        if (HasFailure() && host_)
            std::fprintf(stderr, "--- host output ---\n%s\n", host_->readAll().constData());
    }

    // A viewer in the host's room on LAN credentials from the host's gateway, asked again while
    // the host is still coming up.
    std::shared_ptr<kovra::test::ScriptedViewer> joinedViewer()
    {
        kovra::ViewerDevice device;
        device.deviceId = kHostDevice;
        device.name = "Still host";
        device.room = kHostRoom;
        device.lanIps = std::vector<std::string> { "127.0.0.1" };
        std::optional<kovra::NativeSeatCreds> creds;
        pumpUntil(
            [&] {
                const auto page = await(kovra::ViewerAPI::hostServedConnectURL(
                                            device, false, kovra::cloud::sha256Hex(kGrant), false),
                    20s);
                if (page)
                    creds = kovra::NativeSeat::lookup(page->toString().toStdString());
                else
                    pumpUntil([] { return false; }, 1s);
                return creds.has_value();
            },
            90s);
        if (!creds)
            return nullptr;
        std::shared_ptr<kovra::test::ScriptedViewer> joined;
        pumpUntil(
            [&] {
                auto viewer = std::make_shared<kovra::test::ScriptedViewer>(engine_);
                viewer->keepPictures();
                try {
                    await(viewer->join(creds->ws, creds->token), 20s);
                } catch (const std::exception&) {
                    pumpUntil([] { return false; }, 300ms);
                    return false;
                }
                joined = viewer;
                return true;
            },
            90s);
        return joined;
    }

    std::unique_ptr<kovra::test::TempHome> home_;
    std::unique_ptr<kovra::test::XvfbServer> xvfb_;
    std::unique_ptr<TextScreen> screen_;
    std::unique_ptr<kovra::cloud::CloudServer> cloud_;
    std::unique_ptr<QProcess> host_;
    uint16_t serverPort_ = 0;
    uint16_t gatewayPort_ = 0;
    parlane::RoomEngineOptions engine_;
    std::shared_ptr<kovra::test::ScriptedViewer> viewer_;
};

// A viewer that subscribes while the screen is still gets its picture at once: the key frame its
// subscription asks for is made from the newest capture, with no change on the screen to wait for.
TEST_P(StillPictureTest, AViewerJoiningAStillScreenGetsItsPicture)
{
    const auto fullPicture = [](const std::shared_ptr<kovra::test::ScriptedViewer>& viewer) {
        return pumpUntil(
            [&] {
                const auto picture = viewer->lastPicture();
                return picture && picture->width == kStillWidth && picture->height == kStillHeight;
            },
            10s);
    };
    viewer_ = joinedViewer();
    ASSERT_TRUE(viewer_) << "the viewer did not get into the host's room";
    ASSERT_TRUE(fullPicture(viewer_))
        << "no full-size picture came to the first viewer: " << viewer_->pictures().frames << " decoded";
    // The screen stays still well past the host's repeats of its last change; then a second viewer.
    pumpUntil([] { return false; }, 5s);
    auto late = joinedViewer();
    ASSERT_TRUE(late) << "the second viewer did not get into the host's room";
    EXPECT_TRUE(fullPicture(late))
        << "no full-size picture of the still screen came to a viewer that joined later: "
        << late->pictures().frames << " decoded, " << late->pictures().width << "x"
        << late->pictures().height;
    try {
        await(late->leave(), 10s);
    } catch (const std::exception&) {
    }
}

TEST_P(StillPictureTest, TwoSecondsAfterScrollingStopsThePictureMatchesTheScreen)
{
    viewer_ = joinedViewer();
    ASSERT_TRUE(viewer_) << "the viewer did not get into the host's room";
    // A still screen sends nothing new to a viewer that subscribed after its last picture: a line
    // scrolled now and then makes one.
    int poke = 0;
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto picture = viewer_->lastPicture();
            if (picture && picture->width == kStillWidth && picture->height == kStillHeight)
                return true;
            screen_->scroll(poke++);
            pumpUntil([] { return false; }, 500ms);
            return false;
        },
        60s))
        << "no full-size picture came: " << viewer_->pictures().frames << " decoded, "
        << viewer_->pictures().width << "x" << viewer_->pictures().height;
    pumpUntil([] { return false; }, 2s); // the first picture settles

    // Scrolling as fast as a wheel spun hard: a line every 30 ms for a second and a half.
    for (int n = 0; n < 50; ++n) {
        screen_->scroll(1000 + n);
        pumpUntil([] { return false; }, 30ms);
    }
    pumpUntil([] { return false; }, 2s);

    const auto picture = viewer_->lastPicture();
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, kStillWidth);
    ASSERT_EQ(picture->height, kStillHeight);
    const double db = psnr(picture->bgra, screen_->grab());
    std::fprintf(stderr,
        "%s: %.1f dB two seconds after the last change (newest picture %.2f s old, %d decoded)\n", GetParam(),
        db, std::chrono::duration<double>(std::chrono::steady_clock::now() - picture->at).count(),
        viewer_->pictures().frames);
    // With no packet lost, the picture is at 39 dB here.
    EXPECT_GE(db, 35.0) << "the still picture did not converge to the screen";
}

INSTANTIATE_TEST_SUITE_P(Codecs, StillPictureTest, ::testing::Values("h264"),
    [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
