// The cable picture over loopback TCP: the cable-interface setting of both computers names the
// loopback interface, so B's session with A runs on the cable and takes the raw cable picture,
// shown exact to A's screen (a still picture there, compared pixel by pixel with B's window).
// Figures from B's own ten-second statistics: frames per second and capture to presented.
#include "scene_drive.h"
#include "scene_steps.h"

#include <QRegularExpression>
#include <QTemporaryDir>

namespace kovra::scenes {

using namespace std::chrono_literals;

namespace {

bool yellow(QRgb p)
{
    return p == qRgb(255, 255, 0);
}

// A still picture with a yellow block to find it by.
QImage stillPicture(int w, int h)
{
    QImage picture(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            picture.setPixel(x, y,
                x >= 100 && x < 300 && y >= 100 && y < 200
                    ? qRgb(255, 255, 0)
                    : qRgb(x / 4 % 200, y / 3 % 200, (x + y) / 5 % 200 + 40));
    return picture;
}

// The top-left corner of the picture's 200x100 yellow block in `image`.
std::optional<QPoint> yellowCorner(const QImage& image)
{
    for (int y = 1; y + 100 <= image.height(); ++y)
        for (int x = 1; x + 200 <= image.width(); ++x)
            if (yellow(image.pixel(x, y)) && !yellow(image.pixel(x - 1, y)) && !yellow(image.pixel(x, y - 1))
                && yellow(image.pixel(x + 199, y + 99)))
                return QPoint(x, y);
    return std::nullopt;
}

// Pixels of A's still picture (`picture`, its size; found by the yellow block) that B's screen
// shows differently, leaving out the top `skip` rows where the session bar floats over B's
// picture (the rest of A's screen is its moving desktop); none when the picture is not on B's
// screen.
std::optional<long> wrongPixels(
    const QImage& onA, const QImage& onB, QSize picture, int skip, QRect* where = nullptr)
{
    const auto a = yellowCorner(onA), b = yellowCorner(onB);
    if (!a || !b)
        return std::nullopt;
    const QRect still = QRect(*a - QPoint(100, 100), picture).intersected(onA.rect());
    const QPoint shift = *b - *a;
    if (!onB.rect().contains(still.translated(shift)))
        return std::nullopt;
    long wrong = 0;
    QRect box;
    for (int y = still.top() + skip; y <= still.bottom(); ++y)
        for (int x = still.left(); x <= still.right(); ++x)
            if (onA.pixel(x, y) != onB.pixel(x + shift.x(), y + shift.y())) {
                ++wrong;
                box |= QRect(x - still.left(), y - still.top(), 1, 1);
            }
    if (where)
        *where = box;
    return wrong;
}

// The still picture on A, B's session with the cable picture, the exact comparison and B's
// statistics.
void cablePicture(TwoComputers& computers, SceneRun& run)
{
    const std::string aDisplay = computers.display(Computer::A);
    const std::string bDisplay = computers.display(Computer::B);
    // A still picture on A's screen, below the desktop pattern's counter that B's session window is
    // matched by (and smaller than the screen: display would shrink a larger one); the
    // whole screen is still, so every pixel can be compared.
    QTemporaryDir folder;
    const QImage screen = grabImage(aDisplay);
    const QString file = folder.path() + "/still.png";
    const QImage picture
        = stillPicture(std::max(400, screen.width() - 280), std::max(300, screen.height() - 200));
    picture.save(file);
    QProcess shower;
    shower.setProcessEnvironment(clientEnvironment(aDisplay));
    shower.start("display", { "-geometry", "+40+40", "-borderwidth", "0", file });
    const bool still = waitUntil([&] { return yellowCorner(grabImage(aDisplay)).has_value(); }, 20s);
    if (!run.step("a still picture on A's screen", still, "ImageMagick's display showed nothing on A")) {
        shower.kill();
        shower.waitForFinished(3000);
        return;
    }

    const size_t from = computers.log(Computer::B).size();
    uint32_t session = 0;
    if (run.step(openSession(computers, &session))) {
        const QRegularExpression live("\\): LIVE: (\\d+x\\d+) pixels, every pixel exact");
        std::optional<std::string> size;
        waitUntil(
            [&] {
                const auto m = live.match(QString::fromStdString(computers.log(Computer::B).substr(from)));
                if (m.hasMatch())
                    size = m.captured(1).toStdString();
                return size.has_value();
            },
            60s);
        std::string cableLines;
        {
            const std::string log = computers.log(Computer::B).substr(from);
            for (size_t at = log.find("cable"); at != std::string::npos && cableLines.size() < 1200;
                 at = log.find("cable", log.find('\n', at))) {
                const size_t start = log.rfind('\n', at) + 1;
                cableLines += "\n  " + log.substr(start, log.find('\n', at) - start);
            }
        }
        if (run.step("B takes the raw cable picture on the loopback cable", size.has_value(),
                "B's session never took the cable picture; its cable lines:" + cableLines)) {
            run.note("cable picture " + *size + ", every pixel exact (B's own check)");
            // A pointer must not decide the comparison: one drawn into the picture B takes (A's, when
            // the viewer asks for it) is left out of A's own grab. Both wait in their screen's
            // bottom-right corner, outside the still picture: B's first (a place it still forwards to
            // A lands before), then A's, again before each comparison.
            const QImage onB = grabImage(bDisplay);
            xdotool(bDisplay,
                { "mousemove", QString::number(onB.width() - 1), QString::number(onB.height() - 1) });
            const auto parkA = [&] {
                xdotool(aDisplay,
                    { "mousemove", QString::number(screen.width() - 1),
                        QString::number(screen.height() - 1) });
            };
            std::optional<long> wrong;
            QImage shown;
            QRect differ;
            waitUntil(
                [&] {
                    parkA();
                    shown = grabImage(bDisplay);
                    wrong = wrongPixels(grabImage(aDisplay), shown, picture.size(), 70, &differ);
                    return wrong && *wrong == 0;
                },
                20s);
            run.step("B's window shows A's screen exactly", wrong && *wrong == 0,
                wrong ? std::to_string(*wrong) + " pixels differ, within " + std::to_string(differ.width())
                        + "x" + std::to_string(differ.height()) + " at " + std::to_string(differ.x()) + ","
                        + std::to_string(differ.y()) + " of the picture"
                      : std::string("A's picture is not on B's screen"));
            run.picture(shown, "cable-picture-on-b.png");
            // B's statistics every ten seconds: the rate and display (capture) to screen.
            const QRegularExpression stats("([\\d.]+) frames/s received \\(([\\d.]+) shown\\)[^\\n]*?"
                                           "display-to-screen p50 ([\\d.]+) p95 ([\\d.]+) ms");
            QRegularExpressionMatch m;
            waitUntil(
                [&] {
                    m = stats.match(QString::fromStdString(computers.log(Computer::B).substr(from)));
                    return m.hasMatch();
                },
                30s);
            if (run.step("B's cable statistics", m.hasMatch(), "no statistics line within 30 s")) {
                run.figure("cable picture received (frames/s)", m.captured(1).toDouble());
                run.figure("cable picture shown (frames/s)", m.captured(2).toDouble());
                run.figure("cable capture to presented p50 (ms)", m.captured(3).toDouble());
                run.figure("cable capture to presented p95 (ms)", m.captured(4).toDouble());
            }
        }
    }
    computers.closeSessionOnB();
    shower.kill();
    shower.waitForFinished(3000);
}

} // namespace

SceneOutcome cableScene(TwoComputers& computers, const SceneOptions& options)
{
    SceneRun run("cable", options);
    if (auto why = TwoComputers::lacking({ "display" }))
        return skippedFor(run.done(), "A's still picture " + *why);
    if (!run.step(computers.bringUp()))
        return run.done();
    // The cable-interface setting of both computers names the loopback interface; it is read at
    // launch, so both programs start again with it (and again without it at the end). B shows the
    // picture at its actual size, one to one.
    const bool cabled = run.step(computers.restartWith(Computer::A, { { "cable.interfacePrefixes", "lo" } }))
        && run.step(computers.restartWith(Computer::B,
            { { "cable.interfacePrefixes", "lo" }, { "cable_display_enabled", true },
                { "cable_display_trace", true }, { "kovra.pictureFit", "actual" } }));
    if (cabled)
        cablePicture(computers, run);
    computers.closeSessionOnB();
    run.step(computers.restartWith(Computer::B,
        { { "cable.interfacePrefixes", "" }, { "cable_display_enabled", false },
            { "cable_display_trace", false }, { "kovra.pictureFit", "" } }));
    run.step(computers.restartWith(Computer::A, { { "cable.interfacePrefixes", "" } }));
    return run.done();
}

} // namespace kovra::scenes
