#include "app/permissions/kovra_permission_wizard.h"

#include "app/host/host_controller.h"
#include "app/host/permission_probes.h"
#include "app/host/plug_in/plug_in_screen.h"
#include "app/permissions/cli/kit_switches.h"
#include "app/permissions/wizard/capability_art.h"
#include "app/permissions/wizard/wizard_window.h"
#include "app/services/app_seams.h"
#include "app/shell/app_shell.h"
#include "app/shell/brand.h"
#include "app/shell/diag_log.h"
#include "app/shell/launch_sequence.h"
#include "app/shell/launch_switches.h"
#include "app/shell/theme_store.h"
#include "app/ui/grant_words.h"
#include "platform/install_layout.h"
#include "platform/paths.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace kovra {

namespace {

std::vector<VQPermission> makePermissions()
{
    VQPermission screen;
    screen.id = "screen";
    screen.title = ui::kScreenGrantTitle; // one name for each grant, here and on This computer
    screen.benefit = "So you can see this computer's screen from your phone or another machine.";
    screen.bullets = { "Watch this computer live from anywhere you are signed in",
        "Keep watching while it runs unattended", "See the screen at full resolution, not a still image" };
    screen.boundary
        = "Only publishes while you have Kovra running, and only to devices signed in to your own account "
          "or paired with this computer by its pairing code.";
    screen.settingsURL = VQPermissionProbes::Pane::screenRecording;
    // The host's answer holds what it confirmed (a display list read); the facility answers before
    // the host has asked it (a fresh process, such as --permission-check).
    screen.probe
        = [] { return HostController::shared().screenOK() || VQPermissionProbes::screenRecording(); };
    screen.request = [] { VQPermissionProbes::requestScreenRecordingPrompt(); };
    screen.isOptional = false;
    screen.rowsToTick = { "Kovra Desktop" };
    // No picture of a privacy list and no note about its rows: this desktop has no such list.
    screen.rowsAreAllRequired = true;
    screen.restartsOnStaleGrant = true;
    // The drawings take the theme's colours each time a page builds them.
    screen.hero = [](bool) {
        return VQCapabilityArt::capture(
            ThemeStore::shared().scheme().accent2, Brand::ink(), Brand::ink3(), true);
    };

    VQPermission input = screen;
    input.id = "accessibility";
    input.title = ui::kInputGrantTitle;
    input.benefit = "So your keyboard and pointer reach this computer from the device you are on.";
    input.bullets = { "Type into this computer from your phone or another machine",
        "Click and scroll as if you were sitting at it", "Fix something here without walking to this desk" };
    input.boundary
        = "Only puts through the keys and clicks you send from your own device, never reads what you type "
          "on this computer.";
    input.settingsURL = VQPermissionProbes::Pane::accessibility;
    input.probe = [] { return HostController::shared().axOK() || VQPermissionProbes::accessibility(); };
    input.request = [] { VQPermissionProbes::requestAccessibilityPrompt(); };
    input.isOptional = true;
    input.costOfSkipping = std::string(
        "You can still watch this computer from anywhere. You just cannot type or click on it remotely.");
    input.hero = [](bool) {
        return VQCapabilityArt::crossing(
            ThemeStore::shared().scheme().accent2, Brand::ink(), Brand::ink3(), true, true);
    };
    return { screen, input };
}

// The one installed-copy rule of the app.
bool installedCopy(const std::filesystem::path& path)
{
    return platform::InstallLayout::runningCopyInstalled(path, platform::Paths::home());
}

void installWorld()
{
    auto& w = VQPermissionWizard::world();
    w.installed = installedCopy;
    w.showWindow = [](bool activate) { VQPermissionWizardWindow::present(activate); };
    w.windowOpen = [] { return VQPermissionWizardWindow::isOpen(); };
    w.closeWindow = [] { VQPermissionWizardWindow::closeOpen(); };
}

// Whether this run can see both grants, read off the main thread every 10 s, one reading at a time.
void startStaleRecheck(bool testStale)
{
    auto* timer = new QTimer(QCoreApplication::instance());
    static std::atomic<bool> reading { false };
    QObject::connect(timer, &QTimer::timeout, [testStale] {
        if (reading.exchange(true))
            return;
        QThreadPool::globalInstance()->start(platform::handedOver([testStale] {
            const bool capable
                = !testStale && VQPermissionProbes::screenRecording() && VQPermissionProbes::accessibility();
            QMetaObject::invokeMethod(QCoreApplication::instance(), platform::handedOver([capable] {
                reading = false;
                VQPermissionWizard::StaleRecheck::tick(capable, VQPermissionWizard::world().now(),
                    [](const std::string& line) { DiagLog::shared().ring("permission: " + line); });
            }),
                Qt::QueuedConnection);
        }));
    });
    timer->start(std::chrono::seconds(10));
}

} // namespace

const VQWizardProduct& KovraPermissionWizard::product()
{
    static const VQWizardProduct p = [] {
        VQWizardProduct made;
        made.name = "Kovra Desktop";
        // This desktop has no switch for these: This computer's grants card checks them again.
        made.reopenHint = "This computer in Kovra Desktop";
        made.slug = "kovra";
        made.legacyBundleIdentifiers = { PlugInAndGo::kovraBundleIDs[1] };
        made.ownedBundleFolders = { { (platform::Paths::applicationSupport() / "last-good").string(),
            VQOwnedBundleFolder::Disposition::remove } };
        return made;
    }();
    return p;
}

const VQWizardBrand& KovraPermissionWizard::brand()
{
    static const VQWizardBrand b([](bool) { return ThemeStore::shared().scheme().accent; },
        [](bool) { return Brand::ink(); }, [](bool) { return Brand::ink2(); },
        [](bool) { return Brand::bg(); },
        // A button's words on the accent: the ground's ink, as dark as 4.5:1 on that accent needs.
        [](bool) { return Brand::readableOn(Brand::bg(), ThemeStore::shared().scheme().accent); },
        [](bool) { return ThemeStore::shared().scheme().accent2; }, VQWizardBrand::appIconMark(26));
    return b;
}

const std::vector<VQPermission>& KovraPermissionWizard::permissions()
{
    static const std::vector<VQPermission> list = makePermissions();
    return list;
}

std::function<bool()> KovraPermissionWizard::hostFreeProbe(const std::string& id)
{
    if (id == "screen")
        return &VQPermissionProbes::screenRecording;
    if (id == "accessibility")
        return &VQPermissionProbes::accessibility;
    return [] { return false; };
}

std::vector<VQPermission> KovraPermissionWizard::hostFreePermissions()
{
    auto list = permissions();
    for (auto& p : list)
        p.probe = hostFreeProbe(p.id);
    return list;
}

void KovraPermissionWizard::configure(bool writeState, bool hostFree)
{
    VQPermissionWizard::contentHeight = 870;
    if (writeState && !hostFree)
        VQPermissionWizard::onDecision
            = [](const std::string& line) { DiagLog::shared().log("permissions: " + line); };
    VQPermissionWizard::configure(
        product(), brand(), hostFree ? hostFreePermissions() : permissions(), writeState);
}

KovraPermissionWizard::CaptureRequest KovraPermissionWizard::captureRequest(
    const std::vector<std::string>& arguments, int permissionCount)
{
    CaptureRequest request;
    const auto shot = std::find(arguments.begin(), arguments.end(), captureFlag);
    if (shot != arguments.end() && shot + 1 != arguments.end())
        request.page = *(shot + 1);
    if (request.page == "summary")
        request.initialStep = -1;
    else if (request.page == "accessibility")
        request.initialStep = 1;
    else if (request.page == "done")
        request.initialStep = permissionCount;
    else
        request.initialStep = 0;
    const auto has = [&](const char* flag) {
        return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
    };
    request.light = has("--light");
    request.waiting = has("--waiting");
    return request;
}

void KovraPermissionWizard::presentForCapture(const std::vector<std::string>& arguments)
{
    const auto& list = permissions();
    const CaptureRequest request = captureRequest(arguments, static_cast<int>(list.size()));
    GrantMap off;
    for (const auto& p : list)
        off[p.id] = false;
    VQPermissionWizardView::Inputs inputs {
        .brand = brand(),
        .product = product(),
        .permissions = list,
        .onClose = [] {},
        .initialStep = request.initialStep,
        .forcedGrants = off,
        .forcedDidAsk = request.waiting,
        .forcedTickedDead = std::nullopt,
        .forcedRelaunched = false,
        .forcedLegacyNotice = false,
    };
    VQPermissionWizard::decision("wizard: showing the " + request.page + " page for a screenshot ("
        + (request.light ? "light" : "dark") + (request.waiting ? ", waiting" : "") + ")");
    VQPermissionWizardWindow::presentForCapture(std::move(inputs), !request.light,
        QStringLiteral("Kovra Permissions"), static_cast<int>(VQPermissionWizard::contentHeight));
}

void installPermissionKit(AppShell& shell)
{
    shell.switches().addOption(QString::fromLatin1(KovraPermissionWizard::captureFlag),
        QStringLiteral("show one wizard page for a screenshot: summary (default), screen, accessibility or "
                       "done; with --light and --waiting"));
    shell.switches().addOption(
        QStringLiteral("--light"), QStringLiteral("the light appearance (with --permission-shot)"));
    shell.switches().addOption(QStringLiteral("--waiting"),
        QStringLiteral("the page as if the person was already asked (with --permission-shot)"));
    shell.switches().attach(
        QString::fromLatin1(VQPermissionWizard::permissionCheckFlag),
        [](const QStringList&) {
            KovraPermissionWizard::configure(false, true);
            return VQPermissionWizard::runPermissionCheckCLI();
        },
        QStringLiteral(
            "print what each permission the host needs reads in a fresh process (one JSON line) and exit"),
        false);
    installPermissionKitSwitches(shell);
    // Read once at launch and kept from the programs this one starts.
    const bool testStale = std::getenv("KOVRA_TEST_STALE_GRANT") != nullptr;
    ::unsetenv("KOVRA_TEST_STALE_GRANT");
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::permissionKit), QStringLiteral("permission kit"),
        [testStale]() -> std::optional<int> {
            const QStringList arguments = QCoreApplication::arguments().mid(1);
            const bool commandLineRun = LaunchSwitches::isCommandLineRun(arguments);
            installWorld();
            KovraPermissionWizard::configure(!commandLineRun, false);
            VQPermissionWizard::enableFreshProcessCheck();
            auto& seams = AppSeams::shared();
            seams.presentPermissionWizardIfNeeded
                = [](double settle) { VQPermissionWizard::presentIfNeeded(settle); };
            seams.presentPermissionWizard = [](bool activate) { VQPermissionWizard::present(activate); };
            seams.requestScreenRecording = [] { VQPermissionProbes::requestScreenRecordingPrompt(); };
            seams.requestAccessibility = [] { VQPermissionProbes::requestAccessibilityPrompt(); };
            const bool anySwitch = std::any_of(arguments.begin(), arguments.end(),
                [](const QString& a) { return a.startsWith(QLatin1String("--")); });
            if (!anySwitch)
                startStaleRecheck(testStale);
            if (arguments.contains(QString::fromLatin1(KovraPermissionWizard::captureFlag))) {
                std::vector<std::string> list;
                for (const QString& a : arguments)
                    list.push_back(a.toStdString());
                KovraPermissionWizard::presentForCapture(list);
            }
            return std::nullopt;
        });
}

} // namespace kovra
