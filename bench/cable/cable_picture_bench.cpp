// The cable picture on this computer's display ($DISPLAY, an Xvfb for instance): a loopback cable
// host fed 1920x1080 frames at 60 a second (a band of 64 rows moving down), the viewer's cable
// client with its OpenGL presenter in a window; after the run, presented frames per second and
// capture-to-presented latency from the client's own ten-second reading. Software GL (Mesa under
// Xvfb) makes the figures noisy.
//   cable_picture_bench [seconds]
#include "app/viewer/cable/cable_display_client.h"
#include "app/viewer/cable/cable_presenter.h"
#include "app/viewer/support/viewer_clock.h"
#include "cable/cable_sealing.h"
#include "cable_test_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 20;
    using namespace kovra;
    if (!viewer::CablePresenter::canDraw()) {
        std::fprintf(stderr, "no OpenGL on this display\n");
        return 1;
    }
    constexpr int W = 1920, H = 1080;
    const std::string secret = cable::CableKeys::freshSecret();
    cable::test::HostRun host(cable::CableHost::Options("127.0.0.1", 0, secret));
    if (!host.start()) {
        std::fprintf(stderr, "the cable host could not listen on 127.0.0.1 (pinned to lo)\n");
        return 1;
    }
    auto frame = [](int n) {
        return cable::test::picture(W, H, [n](int x, int y) {
            const bool band = (y / 64) % 17 == n % 17;
            return band ? 0xFFFFFFFFu : 0xFF000000u | uint32_t(x & 0xFF) << 8 | uint32_t(y & 0xFF);
        });
    };
    std::vector<platform::PixelBuffer::Ptr> frames;
    for (int n = 0; n < 17; ++n)
        frames.push_back(frame(n));
    QTemporaryDir dir;
    viewer::CableDisplayClient client;
    client.settings = platform::Defaults(dir.filePath("bench.ini").toStdString());
    client.deviceName = "bench";
    std::string lastLine;
    client.log = [&](const std::string& l) {
        if (l.find(" frames/s received (") != std::string::npos)
            lastLine = l;
    };
    client.addresses = [] {
        return std::vector<viewer::cablerules::NetAddress> { { "lo", 0x7F000002, 0xFF000000, true } };
    };
    QWidget window;
    window.resize(W / 2, H / 2);
    window.show();
    client.onPicture = [&](QWidget* view) {
        if (!view)
            return;
        view->setParent(&window);
        view->setGeometry(window.rect());
        view->show();
    };
    cable::test::feed(host.host, frames[0]);
    const std::string via = "127.0.0.1";
    auto noSend = [](const nlohmann::json&) {};
    client.tick({ true, via, true, 0 }, noSend);
    client.handle(
        { { "on", true }, { "port", host.port }, { "key", cable::CableKeys::hex(secret) }, { "v", 1 } }, via,
        0);
    int n = 1;
    QTimer feeder;
    feeder.setTimerType(Qt::PreciseTimer);
    QObject::connect(
        &feeder, &QTimer::timeout, [&] { cable::test::feed(host.host, frames[size_t(n++ % 17)]); });
    feeder.start(1000 / 60);
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        client.tick({ true, via, true, viewer::Clock::system().uptime() }, noSend);
    });
    ticker.start(1000);
    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
    app.exec();
    const auto& r = client.lastReading();
    if (r.empty() || !client.isLive()) {
        std::fprintf(stderr, "the cable picture did not stay live\n");
        return 1;
    }
    std::printf(
        "cable picture %dx%d, fed 60/s: %.1f presented/s (%.1f received), capture-to-presented p50 %.2f p95 "
        "%.2f ms, capture-to-received p50 %.2f ms\n%s\n",
        W, H, r.value("onscreen_fps", 0.0), r.value("fps", 0.0), r.value("onscreen_p50_ms", 0.0),
        r.value("onscreen_p95_ms", 0.0), r.value("received_p50_ms", 0.0), lastLine.c_str());
    client.teardown("the bench ended");
    return 0;
}
