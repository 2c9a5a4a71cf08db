#include "app/host/fit_selftest.h"

#include "app/host/headless_display.h"
#include "app/host/virtual_display_bridge.h"
#include "app/shell/app_shell.h"
#include "engine/displays/road_displays.h"
#include "engine/displays/viewer_display.h"
#include "engine/displays/window_layout.h"
#include "platform/atomic_file.h"
#include "platform/display_configuration.h"
#include "platform/machine_readings.h"
#include "platform/paths.h"
#include "platform/virtual_displays.h"
#include "platform/workspace.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QHostInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

namespace kovra::FitSelftest {

namespace {

using platform::CaptureRect;

// The simulated display layer: virtual displays that join the simulated arrangement as screens.
class SimBundleDisplays final : public platform::VirtualDisplays {
public:
    explicit SimBundleDisplays(std::shared_ptr<platform::SimDisplayConfiguration> screens)
        : screens_(std::move(screens))
    {
    }
    std::optional<uint32_t> create(const platform::VirtualDisplayShape& shape) override
    {
        std::lock_guard guard(lock_);
        const uint32_t id = next_++;
        platform::SimDisplayConfiguration::Screen s;
        s.id = id;
        const int pw = shape.hiDPI ? shape.pixelW / 2 : shape.pixelW,
                  ph = shape.hiDPI ? shape.pixelH / 2 : shape.pixelH;
        s.modes = { platform::ScreenMode { 1, pw, ph, shape.pixelW, shape.pixelH, double(shape.hz) } };
        s.current = 1;
        s.x = 10000 + static_cast<int>(id) * 100;
        s.vendor = 0xEEEE;
        added_[id] = s;
        publish();
        return id;
    }
    void destroy(uint32_t id) override
    {
        std::lock_guard guard(lock_);
        added_.erase(id);
        publish();
    }
    std::optional<uint32_t> current() override
    {
        std::lock_guard guard(lock_);
        if (added_.empty())
            return std::nullopt;
        return added_.rbegin()->first;
    }
    bool hasRealScreen() override { return true; }
    bool permanent() override { return false; }
    bool hasHardwareMirror() override { return false; }
    bool resizesInPlace() override { return false; }
    void keepOwn(std::vector<platform::SimDisplayConfiguration::Screen> own)
    {
        std::lock_guard guard(lock_);
        own_ = std::move(own);
        publish();
    }

private:
    void publish()
    {
        auto all = own_;
        for (const auto& [id, s] : added_)
            all.push_back(s);
        screens_->setScreens(all);
    }
    std::mutex lock_;
    std::shared_ptr<platform::SimDisplayConfiguration> screens_;
    std::vector<platform::SimDisplayConfiguration::Screen> own_;
    std::map<uint32_t, platform::SimDisplayConfiguration::Screen> added_;
    uint32_t next_ = 900;
};

std::string rectText(const CaptureRect& r)
{
    return std::to_string(static_cast<long long>(r.width)) + "x"
        + std::to_string(static_cast<long long>(r.height)) + " pt at "
        + std::to_string(static_cast<long long>(r.x)) + "," + std::to_string(static_cast<long long>(r.y));
}

std::string sizeText(const CaptureRect& r)
{
    return std::to_string(static_cast<long long>(r.width)) + "x"
        + std::to_string(static_cast<long long>(r.height));
}

std::string listText(const std::vector<uint32_t>& ids)
{
    std::string t = "[";
    for (size_t i = 0; i < ids.size(); ++i)
        t += (i ? ", " : "") + std::to_string(ids[i]);
    return t + "]";
}

const char* flag(bool b)
{
    return b ? "true" : "false";
}

void pause(double seconds)
{
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

// The first window of a regular application, in the order the applications are listed, that is
// larger than 100 x 100 points: the one the test moves onto another screen.
std::optional<std::pair<uint32_t, CaptureRect>> firstMovableWindow(platform::Workspace& workspace)
{
    const auto windows = workspace.onScreenWindows();
    for (const auto& app : workspace.runningApplications()) {
        if (!app.regular)
            continue;
        for (const auto& w : windows)
            if (w.owningApplication && w.owningApplication->processId == app.processId && w.windowLayer == 0
                && w.windowId != 0 && w.frame.width > 100 && w.frame.height > 100)
                return std::pair { w.windowId, w.frame };
    }
    return std::nullopt;
}

std::map<uint32_t, CaptureRect> windowFrames(platform::Workspace* workspace)
{
    std::map<uint32_t, CaptureRect> frames;
    if (!workspace)
        return frames;
    for (const auto& w : workspace->onScreenWindows())
        if (w.windowLayer == 0 && w.windowId != 0 && w.frame.width > 40 && w.frame.height > 40)
            frames[w.windowId] = w.frame;
    return frames;
}

} // namespace

std::optional<QString> optionValue(const QStringList& arguments, const QString& option)
{
    const qsizetype at = arguments.indexOf(option);
    if (at < 0 || at + 1 >= arguments.size())
        return std::nullopt;
    return arguments[at + 1];
}

std::pair<int, int> askedSize(const QStringList& arguments)
{
    const auto value = optionValue(arguments, QStringLiteral("--ask"));
    if (!value)
        return { 3420, 2426 };
    std::vector<int> numbers;
    for (const QString& piece : value->split(QLatin1Char('x'), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int n = piece.toInt(&ok, 10);
        if (ok)
            numbers.push_back(n);
    }
    if (numbers.size() != 2)
        return { 3420, 2426 };
    return { numbers[0], numbers[1] };
}

int runCLI(const QStringList& arguments)
{
    std::vector<std::string> lines;
    const auto say = [&](const std::string& line) {
        lines.push_back(line);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    const std::string outPath
        = optionValue(arguments, QStringLiteral("--out"))
              .value_or(QString::fromStdString((platform::Paths::logs() / "KovraFitSelftest.txt").string()))
              .toStdString();
    const bool sim = arguments.contains(QStringLiteral("--sim-displays"));

    // The display layer the engine runs on: simulated, or this X server's.
    std::shared_ptr<platform::DisplayConfiguration> config;
    std::shared_ptr<platform::VirtualDisplays> virtuals;
    std::shared_ptr<platform::Workspace> workspace;
    if (sim) {
        auto screens = std::make_shared<platform::SimDisplayConfiguration>();
        auto bundle = std::make_shared<SimBundleDisplays>(screens);
        platform::SimDisplayConfiguration::Screen panel;
        panel.id = 1;
        panel.modes = { platform::ScreenMode { 1, 1512, 982, 3024, 1964, 60.0 } };
        panel.current = 1;
        panel.builtIn = true;
        platform::SimDisplayConfiguration::Screen side;
        side.id = 2;
        side.modes = { platform::ScreenMode { 1, 1920, 1080, 1920, 1080, 60.0 } };
        side.current = 1;
        side.x = 1512;
        bundle->keepOwn({ panel, side });
        config = screens;
        virtuals = bundle;
        auto ws = std::make_shared<platform::SimWorkspace>();
        workspace = ws;
    } else {
        config = platform::makeDisplayConfiguration();
        virtuals = platform::makeVirtualDisplays(platform::VirtualDisplaysBackend::automatic);
        try {
            workspace = platform::makeWorkspace(platform::WorkspaceBackend::x11);
        } catch (const std::exception&) {
            workspace = nullptr;
        }
    }
    ViewerDisplay::useConfiguration(config);
    RoadDisplays::useConfiguration(config);
    // A simulated fold must not be put back on the real screens at the next launch.
    std::optional<QTemporaryDir> scratch;
    if (sim) {
        scratch.emplace();
        RoadDisplays::useSnapshotFile(
            (scratch->path() + QStringLiteral("/road-displays.json")).toStdString());
    }
    VirtualDisplayBridge::useBackend(virtuals);

    const QString host = QHostInfo::localHostName();
    say("fit-selftest "
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString()
        + " +0000 on " + (host.isEmpty() ? std::string("this computer") : host.toStdString()));

    // The window moved onto another screen for the test, and where it was.
    std::optional<std::pair<uint32_t, CaptureRect>> movedWindow;
    const auto setFrame = [&](uint32_t window, const CaptureRect& frame) {
        return workspace && workspace->moveResizeWindow(window, frame);
    };
    std::vector<std::pair<uint32_t, uint32_t>> mirrorsToRestore;
    const auto setMirrors = [&](const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
        auto t = platform::DisplayTransaction::begin(config);
        if (!t)
            return false;
        for (const auto& [display, master] : pairs)
            if (t->mirror(display, master) != 0) {
                t->cancel();
                return false;
            }
        return t->complete() == 0;
    };
    const auto finish = [&](int code) {
        if (movedWindow) {
            setFrame(movedWindow->first, movedWindow->second);
            movedWindow.reset();
        }
        if (!mirrorsToRestore.empty()) {
            const bool ok = setMirrors(mirrorsToRestore);
            pause(3);
            std::string readBack;
            bool all = ok;
            for (const auto& [display, master] : mirrorsToRestore) {
                const uint32_t now = config->mirrorOf(display);
                all = all && now == master;
                readBack += (readBack.empty() ? "" : ", ") + std::to_string(display) + "\u2192"
                    + std::to_string(now) + " (want " + std::to_string(master) + ")";
            }
            say(std::string("extend-mirror: mirror put back ") + (ok ? "" : "FAILED ") + "\u2014 read back "
                + readBack);
            if (!all)
                code = 1;
            mirrorsToRestore.clear();
        }
        say(code == 0 ? "RESULT: PASS" : code == 1 ? "RESULT: FAIL" : "RESULT: NOT MEASURED");
        std::string report;
        for (const std::string& l : lines)
            report += l + "\n";
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(outPath).parent_path(), error);
        (void)platform::writeFileAtomically(outPath, report);
        VirtualDisplayBridge::useBackend(nullptr);
        return code;
    };

    const auto online = config->onlineDisplays().value_or(std::vector<uint32_t> {});
    if (arguments.contains(QStringLiteral("--extend-mirror"))) {
        std::vector<std::pair<uint32_t, uint32_t>> mirrored;
        for (uint32_t d : online)
            if (const uint32_t m = config->mirrorOf(d))
                mirrored.emplace_back(d, m);
        if (mirrored.empty()) {
            say("NOT MEASURED: --extend-mirror asked, but no screen is mirroring");
            return finish(2);
        }
        std::vector<std::pair<uint32_t, uint32_t>> extended;
        std::vector<uint32_t> ids;
        for (const auto& [d, m] : mirrored) {
            extended.emplace_back(d, 0);
            ids.push_back(d);
        }
        if (!setMirrors(extended)) {
            say("NOT MEASURED: the mirrored screen(s) " + listText(ids) + " could not be extended");
            return finish(2);
        }
        mirrorsToRestore = mirrored;
        pause(4);
        say("extend-mirror: screen(s) " + listText(ids)
            + " extended as the saved arrangement for this test; the mirror goes back at the end");
    }

    std::vector<uint32_t> screens;
    const auto active = config->activeDisplays().value_or(std::vector<uint32_t> {});
    for (uint32_t d : online)
        if (config->mirrorOf(d) == 0 && std::find(active.begin(), active.end(), d) != active.end())
            screens.push_back(d);
    if (screens.empty()) {
        say("NOT MEASURED: no active screen");
        return finish(2);
    }
    const uint32_t mainId = config->mainDisplay();
    const uint32_t panel
        = std::find(screens.begin(), screens.end(), mainId) != screens.end() ? mainId : screens.front();
    std::map<uint32_t, CaptureRect> boundsBefore;
    for (uint32_t d : screens) {
        boundsBefore[d] = config->bounds(d).value_or(CaptureRect {});
        say("screen " + std::to_string(d) + ": " + rectText(boundsBefore[d]) + ", main=" + flag(d == mainId));
    }
    say("active screens: " + std::to_string(screens.size()));
    const CaptureRect panelBefore = boundsBefore[panel];
    // X11 lets any client of the session move windows: "trusted" means a window layer is there.
    const bool trusted = workspace != nullptr;
    say(std::string("accessibility trusted: ") + flag(trusted));

    // The fit backend: the host's own stand-in screen over the bridge.
    HeadlessDisplay::Machine machine;
    machine.onlineDisplays = [config]() -> std::optional<std::vector<OnlineDisplay>> {
        const auto list = config->onlineDisplays();
        if (!list)
            return std::nullopt;
        std::vector<OnlineDisplay> out;
        const uint32_t ours = kovra_virtual_display_current();
        for (uint32_t d : *list)
            out.push_back({ d, config->builtIn(d), ViewerDisplay::isSystemStandIn(d), d == ours,
                config->vendor(d) == 0x1AE5 });
        return out;
    };
    machine.clamshellClosed = [] { return false; };
    machine.readings = [] {
        const auto r = platform::machineReadings();
        return std::pair<bool, bool> { r.hasLid, r.batteryInstalled };
    };
    auto settings = platform::Defaults::standard();
    HeadlessDisplay headless(machine, settings, [](const std::string&) {});
    ViewerDisplay::Provider provider = headless.provider();
    provider.destroy = [&headless] {
        if (headless.active != 0 && !headless.permanent)
            headless.destroy();
    };
    provider.permanent = [] { return false; };
    ViewerDisplay::setProvider(provider);

    // A window on another screen than the panel: the fold must take it along and the return
    // bring it back.
    if (screens.size() >= 2 && workspace) {
        const auto other
            = std::find_if(screens.begin(), screens.end(), [&](uint32_t d) { return d != panel; });
        if (const auto window = firstMovableWindow(*workspace)) {
            const CaptureRect& screen = boundsBefore[*other];
            const CaptureRect& was = window->second;
            const CaptureRect target { screen.x + 60, screen.y + 60, std::min(was.width, screen.width - 120),
                std::min(was.height, screen.height - 120) };
            if (setFrame(window->first, target)) {
                movedWindow = window;
                pause(1);
                say("a window was moved onto screen " + std::to_string(*other) + " for the test (from "
                    + std::to_string(static_cast<long long>(was.x)) + ","
                    + std::to_string(static_cast<long long>(was.y)) + ")");
            }
        }
    }

    uint32_t hostModeDisplay = 0;
    if (arguments.contains(QStringLiteral("--after-hostmode"))) {
        hostModeDisplay = headless.ensure(std::nullopt, std::nullopt, 60, true, true);
        if (hostModeDisplay == 0) {
            say("NOT MEASURED: the Host Mode display could not be made (" + headless.note() + ")");
            return finish(2);
        }
        pause(2);
        const auto mode = config->currentMode(hostModeDisplay);
        const CaptureRect b = config->bounds(hostModeDisplay).value_or(CaptureRect {});
        say("host mode display " + std::to_string(hostModeDisplay)
            + " made first, as App does: " + std::to_string(mode ? mode->pixelWidth : 0) + "x"
            + std::to_string(mode ? mode->pixelHeight : 0) + " px, " + sizeText(b) + " pt");
    }

    const auto framesBefore = windowFrames(workspace.get());
    const auto snapshot
        = workspace ? WindowLayout::snapshotBlocking(*workspace) : std::vector<WindowLayout::Saved> {};
    say("windows on screen: " + std::to_string(framesBefore.size())
        + "; saved through the window manager: " + std::to_string(snapshot.size()));

    const auto [askW, askH] = askedSize(arguments);
    const auto plan = ViewerDisplay::plan(askW, askH, 2.0, 60, std::nullopt, std::nullopt);
    if (!plan) {
        say("FAIL: no plan for " + std::to_string(askW) + "x" + std::to_string(askH));
        return finish(1);
    }
    const uint32_t fit = ViewerDisplay::adopt(*plan);
    if (fit == 0) {
        say("NOT MEASURED: the virtual display could not be made (" + ViewerDisplay::lastNote() + ")");
        return finish(2);
    }
    // A display the layer made but cannot arrange (not one of its screens) is no fit screen here.
    if (const auto listed = config->onlineDisplays();
        !listed || std::find(listed->begin(), listed->end(), fit) == listed->end()) {
        const std::string made = ViewerDisplay::lastNote();
        ViewerDisplay::release();
        say("NOT MEASURED: the virtual display could not be made (" + made + "; display "
            + std::to_string(fit) + " is not a screen the " + config->backendName()
            + " display layer can arrange)");
        return finish(2);
    }
    say("display " + std::to_string(fit) + " made: " + std::to_string(plan->pointW()) + "x"
        + std::to_string(plan->pointH()) + " pt, " + (plan->hiDPI ? "2x" : "1x"));
    const auto fitMode = config->currentMode(fit);
    const int gotW = fitMode ? fitMode->pixelWidth : 0, gotH = fitMode ? fitMode->pixelHeight : 0;
    bool checksPassed = gotW == plan->pixelW && gotH == plan->pixelH;
    if (!checksPassed)
        say("FAIL: the fit display has " + std::to_string(gotW) + "x" + std::to_string(gotH)
            + " pixels, asked " + plan->sizeText()
            + " (the 2026-10-29 Air came back 1920x1080 for 3840x2160)");
    say("fit display note: " + headless.note());
    if (headless.lastResizeRefusal)
        say("the live display was replaced, not resized: " + *headless.lastResizeRefusal);
    if (hostModeDisplay != 0) {
        const auto now = config->onlineDisplays().value_or(std::vector<uint32_t> {});
        say("after the fit: live display " + std::to_string(headless.active) + ", host mode display "
            + std::to_string(hostModeDisplay) + " still listed "
            + flag(std::find(now.begin(), now.end(), hostModeDisplay) != now.end())
            + "; replacing it: " + kovra_virtual_display_last_destroy_note());
    }

    RoadDisplays::consolidate(fit);
    pause(sim ? 0.2 : 4);
    const uint32_t panelMirror = config->mirrorOf(panel);
    for (uint32_t d : screens)
        if (d != panel && config->mirrorOf(d) != fit) {
            say("FAIL: screen " + std::to_string(d) + " is not folded into the fit display (mirrors "
                + std::to_string(config->mirrorOf(d)) + ")");
            checksPassed = false;
        }
    const CaptureRect fitBounds = config->bounds(fit).value_or(CaptureRect {});
    say("ON: the built-in display mirrors " + std::to_string(panelMirror) + " (want " + std::to_string(fit) + "); display "
        + std::to_string(fit) + " is " + sizeText(fitBounds)
        + " pt, main=" + flag(config->mainDisplay() == fit));
    if (panelMirror != fit) {
        say("FAIL: the built-in display is not mirroring the fit display");
        checksPassed = false;
    }
    if (std::abs(fitBounds.width - plan->pointW()) > 1 || std::abs(fitBounds.height - plan->pointH()) > 1) {
        say("FAIL: the fit display is " + sizeText(fitBounds) + ", asked " + std::to_string(plan->pointW())
            + "x" + std::to_string(plan->pointH()));
        checksPassed = false;
    }
    {
        const auto frames = windowFrames(workspace.get());
        int inside = 0;
        for (const auto& [id, f] : frames)
            if (f.x >= fitBounds.x - 2 && f.x <= fitBounds.x + fitBounds.width + 2 && f.y >= fitBounds.y - 2
                && f.y <= fitBounds.y + fitBounds.height + 2)
                ++inside;
        say("ON: " + std::to_string(inside) + " of " + std::to_string(frames.size())
            + " windows start inside the fit desktop");
        if (!frames.empty() && inside == 0) {
            say("FAIL: no window landed on the fit desktop");
            checksPassed = false;
        }
    }

    RoadDisplays::restore();
    ViewerDisplay::release();
    pause(sim ? 0.2 : 2);
    if (trusted) {
        const auto restored = WindowLayout::restoreBlocking(*workspace, snapshot);
        pause(sim ? 0.1 : 1);
        say("OFF: windows put back: " + std::to_string(restored.moved) + " moved, "
            + std::to_string(restored.missing) + " not found");
    } else {
        pause(1);
        say("OFF: window restore NOT MEASURED (this display offers no input control)");
    }

    const auto onlineAfter = config->onlineDisplays().value_or(std::vector<uint32_t> {});
    const auto activeAfter = config->activeDisplays().value_or(std::vector<uint32_t> {});
    std::vector<uint32_t> extra;
    for (uint32_t d : onlineAfter)
        if (std::find(screens.begin(), screens.end(), d) == screens.end()
            && std::find(activeAfter.begin(), activeAfter.end(), d) != activeAfter.end()
            && config->mirrorOf(d) == 0)
            extra.push_back(d);
    for (uint32_t d : screens) {
        if (d == panel)
            continue;
        const uint32_t m = config->mirrorOf(d);
        const CaptureRect b = config->bounds(d).value_or(CaptureRect {});
        say("OFF: screen " + std::to_string(d) + " mirrors " + std::to_string(m) + " (want 0); "
            + rectText(b));
        if (m != 0) {
            say("FAIL: screen " + std::to_string(d) + " is still mirroring");
            checksPassed = false;
        }
        if (!(b == boundsBefore[d])) {
            say("FAIL: screen " + std::to_string(d) + " did not come back to its own size and place (was "
                + sizeText(boundsBefore[d]) + " at "
                + std::to_string(static_cast<long long>(boundsBefore[d].x)) + ","
                + std::to_string(static_cast<long long>(boundsBefore[d].y)) + ")");
            checksPassed = false;
        }
    }
    const uint32_t panelMirrorAfter = config->mirrorOf(panel);
    const CaptureRect panelAfter = config->bounds(panel).value_or(CaptureRect {});
    say("OFF: the built-in display mirrors " + std::to_string(panelMirrorAfter) + " (want 0); built-in display " + sizeText(panelAfter)
        + " pt, main=" + flag(config->mainDisplay() == panel));
    say("OFF: separate desktops besides the screens: " + std::to_string(extra.size()) + " ("
        + kovra_virtual_display_last_destroy_note() + ")");
    if (hostModeDisplay != 0) {
        const bool listed
            = std::find(onlineAfter.begin(), onlineAfter.end(), hostModeDisplay) != onlineAfter.end();
        say("OFF: host mode display " + std::to_string(hostModeDisplay) + " still listed: " + flag(listed));
        if (listed && config->mirrorOf(hostModeDisplay) == 0) {
            say("FAIL: the Host Mode display the fit replaced is still a separate desktop");
            checksPassed = false;
        }
    }
    if (panelMirrorAfter != 0) {
        say("FAIL: the built-in display is still mirroring");
        checksPassed = false;
    }
    if (panelAfter.width != panelBefore.width || panelAfter.height != panelBefore.height) {
        say("FAIL: the panel did not come back to its own size");
        checksPassed = false;
    }
    if (config->mainDisplay() != panel) {
        say("FAIL: the built-in display is not the main display again");
        checksPassed = false;
    }
    if (!extra.empty()) {
        say("FAIL: a separate desktop was left behind");
        checksPassed = false;
    }
    int moved = 0;
    const auto framesAfter = windowFrames(workspace.get());
    for (const auto& [id, was] : framesBefore) {
        const auto it = framesAfter.find(id);
        if (it == framesAfter.end())
            continue;
        const CaptureRect& now = it->second;
        if (std::abs(now.x - was.x) > 2 || std::abs(now.y - was.y) > 2 || std::abs(now.width - was.width) > 2
            || std::abs(now.height - was.height) > 2) {
            ++moved;
            say("  moved: window " + std::to_string(id) + " " + std::to_string(long(was.x)) + ","
                + std::to_string(long(was.y)) + " " + sizeText(was) + " -> " + std::to_string(long(now.x))
                + "," + std::to_string(long(now.y)) + " " + sizeText(now));
        }
    }
    say("OFF: " + std::to_string(moved) + " of " + std::to_string(framesBefore.size())
        + " windows are not where they were");
    int code = 0;
    if (moved > 0 && trusted) {
        say("FAIL: windows did not all come back");
        code = 1;
    } else if (trusted) {
        code = checksPassed ? 0 : 1;
    } else {
        code = checksPassed ? 2 : 1;
    }
    return finish(code);
}

} // namespace kovra::FitSelftest

namespace kovra {

void installFitSelftestSwitch(AppShell& shell)
{
    shell.switches().attach(
        QStringLiteral("--fit-selftest"),
        [](const QStringList& arguments) { return FitSelftest::runCLI(arguments); },
        QStringLiteral(
            "make a viewer's fit screen, fold this machine's screens into it, undo it all, check and exit "
            "(--out <file>, --extend-mirror, --after-hostmode, --ask <W>x<H>, --sim-displays)"),
        true);
}

} // namespace kovra
