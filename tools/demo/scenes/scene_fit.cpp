// The screen fitted: B's session window is made larger than A's picture, so B asks for More
// Space; A builds the fit screen on its simulated display layer and tells B; B leaves and A puts
// the screen back, its monitors and windows as before. Timed: B's resize to A's fit screen built.
#include "kovra_build_paths.h"
#include "scene_drive.h"
#include "scene_steps.h"

#include <QRegularExpression>

namespace kovra::scenes {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The text after `from` in `log` matching `pattern`, none when absent.
std::optional<std::string> logged(const std::string& log, size_t from, const char* pattern)
{
    const QRegularExpression re(QString::fromUtf8(pattern));
    const auto m = re.match(QString::fromStdString(log.substr(std::min(from, log.size()))));
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(0).toStdString();
}

std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& i : items)
        out += (out.empty() ? "" : ", ") + i;
    return out.empty() ? "none" : out;
}

} // namespace

SceneOutcome fitScene(TwoComputers& computers, const SceneOptions& options)
{
    SceneRun run("fit", options);
    if (!run.step(computers.bringUp()))
        return run.done();
    const std::string aDisplay = computers.display(Computer::A);
    const std::string bDisplay = computers.display(Computer::B);

    LineChild target;
    if (!run.step("a test window on A",
            target.start(KOVRA_TEST_WINDOW_PATH, { "--title", "Fit witness", "--size", "360x240" },
                clientEnvironment(aDisplay))
                && target.waitFor("ready ", 20s),
            "kovra-test-window did not show on A"))
        return run.done();
    const uint32_t witness = uint32_t(std::stoul(target.waitFor("ready ", 1s)->text.substr(6)));
    uint32_t session = 0;
    if (!run.step(openSession(computers, &session)))
        return run.done();
    // Before: A's monitors and where its window is.
    waitUntil([&] { return fieldOf(grabImage(bDisplay), testWindowGreen).has_value(); }, 60s);
    const auto monitorsBefore = monitors(aDisplay);
    const auto windowBefore = windowFrame(aDisplay, witness);

    // B's window made larger than A's picture: B asks for a screen of the window's shape.
    const size_t aFrom = computers.log(Computer::A).size(), bFrom = computers.log(Computer::B).size();
    const auto resizedAt = Clock::now();
    xdotool(bDisplay, { "windowsize", QString::number(session), "1560", "940" });
    std::optional<std::string> asked, built;
    waitUntil(
        [&] {
            return (asked = logged(computers.log(Computer::B), bFrom, "fitScreen ask \\d+x\\d+")).has_value();
        },
        30s);
    run.step("B asks for More Space", asked.has_value(),
        "B never asked (its fit lines: "
            + logged(computers.log(Computer::B), bFrom, "fitScreen not asked: [^\\n]*").value_or("none")
            + ")");
    if (asked) {
        waitUntil(
            [&] {
                return (built = logged(computers.log(Computer::A), aFrom,
                            "fitScreen: built the \\d+x\\d+ fit screen for [^ ]+"))
                    .has_value();
            },
            30s);
        if (run.step("A builds the fit screen and tells B", built.has_value(),
                "A built none: "
                    + logged(computers.log(Computer::A), aFrom, "fitScreen: [^\\n]*")
                          .value_or("A said nothing")))
            run.figure(
                "More Space, B's resize to A's fit screen built (ms)", millis(resizedAt, Clock::now()));
        if (built)
            run.note("A " + built->substr(std::string("fitScreen: ").size()));
        run.picture(grabImage(bDisplay, session), "fit-b-window-larger.png");
    }

    // B leaves; A keeps the screen for a seat move, then puts it back.
    const size_t leftFrom = computers.log(Computer::A).size();
    computers.closeSessionOnB();
    if (built) {
        const bool back = waitUntil(
            [&] {
                return logged(computers.log(Computer::A), leftFrom, "put back the \\d+x\\d+ fit screen")
                    .has_value();
            },
            60s);
        run.step("B leaves and A puts the screen back", back,
            "A did not put it back within 60 s: "
                + logged(computers.log(Computer::A), leftFrom, "fitScreen: [^\\n]*")
                      .value_or("A said nothing"));
        // The release goes on after that line: once the display server has settled, A's windows go
        // back and the display is let go. The scene ends with it, before the next one restarts A.
        if (back) {
            const bool ended = waitUntil(
                [&] {
                    return logged(computers.log(Computer::A), leftFrom, "clientScreen: display \\d+ released")
                        .has_value();
                },
                60s);
            run.step("A's release ends: its windows back, the display let go", ended,
                "A did not end its release within 60 s: "
                    + logged(computers.log(Computer::A), leftFrom, "(fitScreen|clientScreen): [^\\n]*")
                          .value_or("A said nothing after putting the screen back"));
            if (const auto windows
                = logged(computers.log(Computer::A), leftFrom, "windows put back: [^\\n]*"))
                run.note("A's " + *windows);
        }
    }
    const auto monitorsAfter = monitors(aDisplay);
    const auto windowAfter = windowFrame(aDisplay, witness);
    run.step("A's screens as before", monitorsAfter == monitorsBefore,
        "before " + joined(monitorsBefore) + ", after " + joined(monitorsAfter));
    run.step("A's windows as before", windowAfter && windowBefore && *windowAfter == *windowBefore,
        "the test window moved or went");
    run.note("A's screens before and after: " + joined(monitorsAfter));
    run.leftOut("B's dmode changes A's mode and back",
        "kovra-desktop as a viewer has no control that sends a display mode (the host answers \"dmode\", no "
        "menu of the viewer asks for one), and A runs on Xvfb, whose single mode cannot be switched");
    target.stop();
    return run.done();
}

} // namespace kovra::scenes
