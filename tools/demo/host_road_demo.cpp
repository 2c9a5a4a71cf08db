#include "host_road_demo.h"

#include "glass_figures.h"
#include "host_road.h"
#include "run_task.h"

#include <QFileInfo>
#include <QImage>

using namespace std::chrono_literals;

namespace kovra::glass {

int runHostRoadDemo(
    const HostRoadDemoArgs& args, FILE* out, FILE* err, const std::function<bool()>& interrupted)
{
    const auto fail = [&](const std::string& message) {
        std::fprintf(err, "kovra-demo: %s\n", message.c_str());
        std::fflush(err);
        return 1;
    };
    HostRoadOptions options;
    options.width = args.width;
    options.height = args.height;
    options.fps = args.fps;
    options.hevc = args.hevc;
    options.chroma444 = args.hevc && args.chroma444;
    HostRoad road(options);
    std::string error;
    if (!road.start(interrupted, error)) {
        std::fprintf(stderr, "---- kovra-desktop (host)\n%s\n", road.hostOutput().c_str());
        return interrupted() ? 130 : fail(error);
    }
    std::fprintf(out,
        "kovra-demo: kovra-desktop hosts a %dx%d display at %d fps (%s); its media server and "
        "gateway answer\n",
        args.width, args.height, args.fps,
        args.hevc ? (options.chroma444 ? "H.265 4:4:4 asked" : "H.265") : "H.264");
    std::fflush(out);
    const auto firstPicture = road.join(interrupted, error);
    if (!firstPicture) {
        std::fprintf(stderr, "---- kovra-desktop (host)\n%s\n", road.hostOutput().c_str());
        return interrupted() ? 130 : fail(error);
    }
    std::fprintf(out, "first picture     %.1f s (LAN token from the gateway, join, first decoded picture)\n",
        *firstPicture);
    std::fflush(out);

    // Let the rate settle, then measure pictures and the host's load over the same span.
    runLoop(3s, interrupted);
    road.session().restartFigures();
    road.startLoadSpan();
    std::fprintf(out, "kovra-demo: measuring %d s\n", args.seconds);
    std::fflush(out);
    runLoop(std::chrono::seconds(args.seconds), interrupted);
    const GlassFigures f = road.session().figures();
    const HostLoad load = road.load();

    int code = 0;
    std::vector<double> clicks;
    HostRoad::ClipTimes clip;
    if (!interrupted()) {
        if (!road.takeFloor(20s))
            code = fail("the host never gave the viewer the floor");
        else
            clicks = road.clickLatencies(args.clicks, interrupted);
        clip = road.clipboardRoundTrip(interrupted);
        // The curtain: the host's screen covered, the viewer's picture of the desktop under it.
        const QString stem
            = QFileInfo(args.png).absolutePath() + "/" + QFileInfo(args.png).completeBaseName();
        std::string curtainError;
        if (road.curtainPictures(stem + "-host-curtain.png", stem + "-viewer-curtain.png", curtainError))
            std::fprintf(out, "curtain           host %s-host-curtain.png, viewer %s-viewer-curtain.png\n",
                qPrintable(stem), qPrintable(stem));
        else
            code = fail("curtain: " + curtainError);
    }

    // New pictures are the stamps seen; the host may send more pictures than the screen changed
    // (the pattern and the stamps move out of step).
    const double fresh = f.seconds > 0 ? double(f.latenciesMs.size()) / f.seconds : 0;
    std::fprintf(out,
        "frame rate        %.1f new pictures/s, %.1f decoded/s over %.1f s (the host draws %d)\n", fresh,
        f.fps(), f.seconds, args.fps);
    std::fprintf(out,
        "glass to glass    p50 %.1f ms, p95 %.1f ms (painted on the host -> decoded here, %zu pictures)\n",
        percentile(f.latenciesMs, 0.5), percentile(f.latenciesMs, 0.95), f.latenciesMs.size());
    std::fprintf(out, "bit rate          %.2f Mbit/s received\n", f.receivedBps / 1e6);
    std::fprintf(out,
        "input latency     p50 %.1f ms, p95 %.1f ms (viewer click -> host X event, %zu of %d)\n",
        percentile(clicks, 0.5), percentile(clicks, 0.95), clicks.size(), args.clicks);
    const auto ms = [](const std::optional<double>& v) {
        return v ? std::to_string(int(*v + 0.5)) + " ms" : std::string("none");
    };
    std::fprintf(out, "clipboard         viewer -> host %s, host -> viewer %s",
        ms(clip.viewerToHostMs).c_str(), ms(clip.hostToViewerMs).c_str());
    if (clip.viewerToHostMs && clip.hostToViewerMs)
        std::fprintf(out, ", round trip %.0f ms", *clip.viewerToHostMs + *clip.hostToViewerMs);
    std::fprintf(out, "\n");
    std::fprintf(out,
        "host CPU          %.0f %% of one core (kovra-desktop and its media server, over the measured "
        "span)\n",
        load.cpuPercent);
    std::fprintf(out,
        "host memory       kovra-desktop peak / PSS / USS %s, with its media server PSS %.0f MB (peak: the "
        "highest resident of its life)\n",
        peakPssUssText(load.programMemory).c_str(), load.pssMb);
    if (const auto picture = road.session().lastPicture()) {
        const QImage view(picture->planeData(0), picture->width(), picture->height(), picture->planeStride(0),
            QImage::Format_RGB32);
        if (view.save(args.png, "PNG"))
            std::fprintf(out, "picture           %s (%dx%d)\n",
                qPrintable(QFileInfo(args.png).absoluteFilePath()), picture->width(), picture->height());
        else
            code = fail("cannot write " + args.png.toStdString());
    }
    std::fflush(out);
    // The host's own lines go to the log.
    std::fprintf(stderr, "---- kovra-desktop (host)\n%s\n", road.hostOutput().c_str());
    if (!interrupted()) {
        if (clicks.empty() && args.clicks > 0)
            code = fail("no click of the viewer reached the host");
        if (!clip.viewerToHostMs || !clip.hostToViewerMs)
            code = fail("a clipboard copy did not arrive");
    }
    return interrupted() && code == 0 ? 130 : code;
}

} // namespace kovra::glass
