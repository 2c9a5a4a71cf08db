#include "app/permissions/cli/drag_demo.h"

#include "app/host/permission_model.h"
#include "app/host/permission_probes.h"
#include "app/permissions/drag/drag_helper.h"
#include "app/permissions/drag/drag_helper_panel.h"
#include "app/permissions/permission_wizard.h"
#include "app/shell/launch_switches.h"
#include "platform/input_state.h"
#include "platform/json_text.h"

#include <QApplication>
#include <QSysInfo>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace kovra {

namespace {

std::string boolean(bool b)
{
    return b ? "true" : "false";
}

struct DemoRun {
    VQDragDemo::World world;
    std::unique_ptr<std::ofstream> file;
    VQDragPane pane = VQDragPane::accessibility;
    long long length = 30;
    int result = 3;
    long long ticks = 0, panelTicks = 0, offTicks = 0, authTicks = 0;
    bool grantedAtStart = false;
    bool ended = false;
    QTimer timer;

    void write(const std::string& line)
    {
        world.print(line);
        if (file) {
            *file << line << '\n';
            file->flush();
        }
    }
    void end(int status)
    {
        if (ended)
            return;
        ended = true;
        timer.stop();
        world.finish(status);
        // Let go of the run once the current tick has returned.
        QTimer::singleShot(0, [] { current().reset(); });
    }
    static std::shared_ptr<DemoRun>& current()
    {
        static std::shared_ptr<DemoRun> run;
        return run;
    }
    void tick();
};

std::string demoRect(const QRectF& r)
{
    return VQDragDemo::rect(r.x(), r.y(), r.width(), r.height());
}

void DemoRun::tick()
{
    if (ended)
        return;
    ++ticks;
    using Helper = VQPermissionDragHelper;
    const auto windows = Helper::world().windows();
    bool auth = false;
    for (const auto& w : windows)
        if (w.owner == "SecurityAgent" || (w.owner == "System Settings" && w.layer > 0))
            auth = true;
    VQDragHelperPanel* panel = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<VQDragHelperPanel*>(w)) {
            panel = p;
            break;
        }
    std::optional<QRectF> settings;
    if (const auto frame = Helper::settingsWindowFrame(windows))
        settings = Helper::appKitRect(*frame);
    const bool visible = panel && panel->isVisible();
    std::optional<QRectF> p;
    if (visible)
        p = Helper::appKitRect(QRectF(panel->geometry()));
    std::string placement = "none";
    std::optional<bool> docked;
    if (p && settings) {
        ++panelTicks;
        bool d = false;
        placement = VQDragDemo::placement(
            p->y(), p->y() + p->height(), settings->y(), settings->y() + settings->height(), d);
        docked = d;
        if (placement == "off")
            ++offTicks;
    }
    write(VQDragDemo::object({ { "t", std::to_string(ticks) }, { "panel", p ? demoRect(*p) : "null" },
        { "settings", settings ? demoRect(*settings) : "null" },
        { "docked_under", docked ? boolean(*docked) : "null" }, { "placement", VQDragDemo::text(placement) },
        { "front", VQDragDemo::text(world.frontBundleID()) }, { "auth_dialog", boolean(auth) },
        { "granted", boolean(world.probe(pane)) } }));
    if (auth)
        ++authTicks;
    if (ticks < length && length > 1)
        return;
    const bool placed = panelTicks > 0 && offTicks == 0;
    if (grantedAtStart && placed)
        result = 0;
    const std::string verdict = grantedAtStart
        ? (placed ? "placement PASS (grant already held, so no grant measured)" : "placement FAIL")
        : "no grant in the run";
    write(VQDragDemo::object({ { "done", "true" }, { "auth_dialog_seen", boolean(authTicks >= 1) },
        { "granted", boolean(world.probe(pane)) }, { "panel_ticks", std::to_string(panelTicks) },
        { "off_ticks", std::to_string(offTicks) }, { "verdict", VQDragDemo::text(verdict) } }));
    Helper::shared().hide();
    end(result);
}

std::optional<std::string> argumentAfter(const std::vector<std::string>& arguments, const std::string& flag)
{
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == flag)
            return arguments[i + 1];
    return std::nullopt;
}

} // namespace

VQDragDemo::World VQDragDemo::liveWorld()
{
    World w;
    w.idleSeconds = [] { return platform::secondsSinceUserInput(); };
    w.environment = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    w.print = [](const std::string& line) {
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
    };
    w.finish = [](int status) { QCoreApplication::exit(status); };
    w.frontBundleID = []() -> std::string {
        const auto pid = VQPermissionDragHelper::world().frontPID();
        const auto desktop = VQPermissionProbes::desktop();
        if (!pid || !desktop)
            return "?";
        if (*pid == VQPermissionDragHelper::world().ownPID() && AppIdentity::current().bundleID)
            return *AppIdentity::current().bundleID;
        for (const auto& app : desktop->runningApplications())
            if (app.processId == *pid && app.bundleId && !app.bundleId->empty())
                return *app.bundleId;
        return "?";
    };
    w.osText = [] { return QSysInfo::prettyProductName().toStdString(); };
    w.bundlePath = [] { return AppIdentity::current().bundlePath.string(); };
    w.appName = [] { return VQPermissionWizard::product.name; };
    w.probe = [](VQDragPane pane) {
        switch (pane) {
        case VQDragPane::accessibility:
            return VQPermissionProbes::accessibility();
        case VQDragPane::screenRecording:
            return VQPermissionProbes::screenRecording();
        case VQDragPane::inputMonitoring:
            return !VQPermissionProbes::listenEventDenied();
        case VQDragPane::fullDiskAccess:
            return VQPermissionProbes::fullDiskAccess();
        }
        return false;
    };
    return w;
}

long long VQDragDemo::runLength(const std::vector<std::string>& arguments)
{
    const auto value = argumentAfter(arguments, "--seconds");
    if (!value || value->empty())
        return 30;
    std::size_t i = (*value)[0] == '+' || (*value)[0] == '-' ? 1 : 0;
    if (i == value->size())
        return 30;
    for (std::size_t j = i; j < value->size(); ++j)
        if ((*value)[j] < '0' || (*value)[j] > '9')
            return 30;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(value->c_str(), &end, 10);
    if (errno == ERANGE || !end || *end != '\0')
        return 30;
    return n;
}

std::string VQDragDemo::object(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string out = "{";
    for (std::size_t i = 0; i < fields.size(); ++i)
        out += (i ? "," : "") + text(fields[i].first) + ":" + fields[i].second;
    return out + "}";
}

std::string VQDragDemo::text(const std::string& value)
{
    // Escaped (titles, names and paths may hold quotes, backslashes and control characters), and
    // as valid UTF-8, so every line reads as JSON.
    return platform::jsonQuoted(QString::fromUtf8(value.data(), qsizetype(value.size())).toStdString());
}

std::string VQDragDemo::rect(double x, double y, double w, double h)
{
    const auto cut = [](double v) { return std::to_string(static_cast<long long>(std::trunc(v))); };
    return "[" + cut(x) + "," + cut(y) + "," + cut(w) + "," + cut(h) + "]";
}

std::string VQDragDemo::placement(double pMinY, double pMaxY, double sMinY, double sMaxY, bool& docked)
{
    docked = pMaxY <= sMinY + 18 + 0.5;
    if (docked)
        return "under";
    if (std::abs(pMinY - (sMinY + 14)) <= 1 && pMaxY <= sMaxY)
        return "inside-bottom";
    return "off";
}

int VQDragDemo::start(const std::string& paneName, const std::vector<std::string>& arguments, World world)
{
    auto run = std::make_shared<DemoRun>();
    run->world = std::move(world);
    if (const auto folder = argumentAfter(arguments, "--out")) {
        auto file = std::make_unique<std::ofstream>(
            std::filesystem::path(*folder) / "drag-demo.jsonl", std::ios::binary | std::ios::trunc);
        if (*file)
            run->file = std::move(file);
    }
    const auto idle = run->world.idleSeconds().value_or(0);
    if (run->world.environment("VQ_DRAG_DEMO") != std::optional<std::string>("1") || idle < 120) {
        run->write(object({ { "refused", text("needs VQ_DRAG_DEMO=1 and 120 s with nobody at this computer") },
            { "idle_s", std::to_string(static_cast<long long>(std::trunc(idle))) } }));
        return 9;
    }
    const auto pane = VQDragPanes::fromRawValue(paneName);
    if (!pane) {
        run->write(object({ { "error",
            text("unknown pane " + paneName
                + "; use accessibility, screenRecording, inputMonitoring or fullDiskAccess") } }));
        return 2;
    }
    run->pane = *pane;
    run->length = runLength(arguments);
    run->grantedAtStart = run->world.probe(*pane);
    run->write(object({ { "pane", text(VQDragPanes::rawValue(*pane)) },
        { "title", text(VQDragPanes::title(*pane)) }, { "os", text(run->world.osText()) },
        { "bundle", text(run->world.bundlePath()) }, { "granted_at_start", boolean(run->grantedAtStart) } }));

    VQPermissionDragHelper::Request request;
    request.appName = run->world.appName();
    request.pane = *pane;
    request.mode = VQDragMode::add;
    request.openSettings = true;
    if (!run->grantedAtStart) {
        const auto probe = run->world.probe;
        const VQDragPane asked = *pane;
        request.probe = [probe, asked] { return probe(asked); };
    }
    std::weak_ptr<DemoRun> weak = run;
    request.onGranted = [weak] {
        if (auto r = weak.lock()) {
            r->write(object({ { "granted", "true" } }));
            r->end(0);
        }
    };
    VQPermissionDragHelper::shared().present(std::move(request));
    run->timer.setInterval(1000);
    // The run lives until it ends.
    DemoRun::current() = run;
    QObject::connect(&run->timer, &QTimer::timeout, [weak] {
        if (auto r = weak.lock())
            r->tick();
    });
    run->timer.start();
    return LaunchExit::keepRunning;
}

int VQPermissionWizard::runDragDemo(const std::string& paneName, const std::vector<std::string>& arguments)
{
    return VQDragDemo::start(paneName, arguments, VQDragDemo::liveWorld());
}

} // namespace kovra
