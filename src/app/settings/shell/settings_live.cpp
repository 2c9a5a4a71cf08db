// The window's record, built from the live stores (liveBindings), its callbacks, and the running
// app's services.
#include "app/account/account_session.h"
#include "app/account/prefs_sync.h"
#include "app/feedback/feedback_window.h"
#include "app/host/host_controller.h"
#include "app/host/mac_diag.h"
#include "app/host/plug_in/plug_in_screen.h"
#include "app/host/plug_in/plug_in_screen_controller.h"
#include "app/journal/usage_store.h"
#include "app/rail/rail_tunnel.h"
#include "app/services/launch_at_login.h"
#include "app/settings/blocks/account_blocks.h"
#include "app/settings/build_info.h"
#include "app/settings/shell/settings_shell.h"
#include "app/settings/shell/settings_view.h"
#include "app/shell/app_presence.h"
#include "app/shell/diag_log.h"
#include "app/shell/theme_store.h"
#include "app/update/vq_update.h"
#include "app/viewer/bar/microphone_source.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/input/capture_decision.h"
#include "app/viewer/input/capture_level.h"
#include "app/viewer/input/device_display_name.h"
#include "app/viewer/input/key_binding_sources.h"
#include "app/viewer/input/local_shortcuts.h"
#include "app/viewer/input/tap/system_key_tap.h"
#include "app/viewer/model/roster_cache.h"
#include "app/viewer/open/session_input.h"
#include "app/viewer/open/tarnwell_picker.h"
#include "app/viewer/teleport/tarnwell_launcher_mint.h"
#include "app/viewer/teleport/tarnwell_open_windows.h"
#include "engine/control/audio_seat.h"
#include "engine/log/engine_log.h"
#include "platform/permissions.h"
#include "platform/thread_handover.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::settings {

namespace {

QString liveText(const std::string& text)
{
    return QString::fromStdString(text);
}
QString liveText(const std::optional<std::string>& text)
{
    return text ? QString::fromStdString(*text) : QString();
}

constexpr std::uint64_t kDefaultShortcutMods = 0xE0000;

} // namespace

Binding<bool> SettingsView::storedBool(const char* key, bool fallback)
{
    const platform::Defaults d = services_.defaults;
    const std::string k = key;
    return Binding<bool>([d, k, fallback] { return d.contains(k) ? d.boolValue(k) : fallback; },
        [this, d, k](const bool& v) {
            d.setBool(k, v);
            refresh();
        });
}

Binding<QString> SettingsView::storedString(const char* key, const QString& fallback)
{
    const platform::Defaults d = services_.defaults;
    const std::string k = key;
    return Binding<QString>(
        [d, k, fallback] {
            const auto v = d.string(k);
            return v ? QString::fromStdString(*v) : fallback;
        },
        [this, d, k](const QString& v) {
            d.setString(k, v.toStdString());
            refresh();
        });
}

std::vector<SettingsBindings::Shortcut> SettingsView::makeShortcuts()
{
    std::vector<SettingsBindings::Shortcut> list;
    KovraShortcuts* store = services_.shortcuts;
    if (!store)
        return list;
    for (const KovraShortcutAction action :
        { KovraShortcutAction::releaseCapture, KovraShortcutAction::toggleLock }) {
        const bool release = action == KovraShortcutAction::releaseCapture;
        const viewer::LocalKey fallback { release ? std::int64_t(53) : std::int64_t(40),
            kDefaultShortcutMods };
        const auto found = store->chords().find(action);
        const viewer::LocalKey current = found != store->chords().end() ? found->second : fallback;
        SettingsBindings::Shortcut s;
        s.id = liveText(KovraShortcuts::rawValue(action));
        s.title = release ? QStringLiteral("Release keyboard capture")
                          : QStringLiteral("Lock or unlock the keyboard");
        s.detail = release ? QStringLiteral(
                       "Hands every key back to this computer. Works at every level, so you are never stuck.")
                           : QStringLiteral("Sends every key to the computer you are driving, Ctrl+Q "
                                            "included, until you press it again.");
        s.chord = liveText(viewer::describe(current));
        s.defaultChord = liveText(viewer::describe(fallback));
        s.isDefault = current.mods == kDefaultShortcutMods && current.code == fallback.code;
        const QString title = s.title;
        QPointer<SettingsView> self(this);
        s.record
            = [self, store, action, title](std::int64_t code, std::uint64_t flags) -> std::optional<QString> {
            const viewer::LocalKey offered { code, flags };
            if (const auto refusal = store->set(offered, action)) {
                const QString message = liveText(refusal->message());
                if (self)
                    self->log(QStringLiteral("shortcuts: ") + title + QStringLiteral(" refused ")
                        + liveText(viewer::describe(offered)) + QStringLiteral(": ") + message);
                return message;
            }
            if (self) {
                if (self->services_.recordUsage)
                    self->services_.recordUsage("settings.shortcut.changed");
                self->log(QStringLiteral("shortcuts: ") + title + QStringLiteral(" is now ")
                    + liveText(viewer::describe(store->chord(action))));
                self->refresh();
            }
            return std::nullopt;
        };
        s.reset = [self, store, action, title]() -> std::optional<QString> {
            if (const auto refusal = store->reset(action))
                return liveText(refusal->message());
            if (self) {
                if (self->services_.recordUsage)
                    self->services_.recordUsage("settings.shortcut.reset");
                self->log(QStringLiteral("shortcuts: ") + title + QStringLiteral(" reset to ")
                    + liveText(viewer::describe(store->chord(action))));
                self->refresh();
            }
            return std::nullopt;
        };
        list.push_back(std::move(s));
    }
    return list;
}

void SettingsView::chooseScheme(const QString& id)
{
    services_.theme->select(id);
    // The scheme follows the account to the person's other devices; signed out it stays here.
    if (services_.account && services_.account->isSignedIn() && services_.pushTheme)
        services_.pushTheme(id);
}

void SettingsView::flashCopied()
{
    state_.copied = true;
    refresh();
    // Earlier schedules are not cancelled: the first one ends the confirmation.
    QTimer::singleShot(1600, this, [this] {
        state_.copied = false;
        refresh();
    });
}

namespace {

// Opens the engine log with the desktop's program for it; a missing log is made first, owner-only,
// in an owner-only folder.
void openConsoleFile(const std::string& path, const std::function<void(const QString&)>& open)
{
    const QFileInfo file(QString::fromStdString(path));
    if (!file.exists()) {
        const QString folder = file.absolutePath();
        if (!QDir(folder).exists()) {
            QDir().mkpath(folder);
            ::chmod(folder.toLocal8Bit().constData(), 0700);
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    if (open)
        open(QUrl::fromLocalFile(QString::fromStdString(path)).toString());
}

} // namespace

SettingsActions SettingsView::makeActions()
{
    SettingsActions a;
    QPointer<SettingsView> self(this);
    account::AccountSession* account = services_.account;
    a.signIn = [account] {
        if (account)
            account->signIn();
    };
    a.signOut = [account] {
        if (!account)
            return;
        account->signOut();
        viewer::RosterCache::clear(); // the account's cached roster goes with it
    };
    a.chooseScheme = [self](const QString& id) {
        if (self)
            self->chooseScheme(id);
    };
    a.installPending = [self] {
        if (self && self->services_.installPending)
            self->services_.installPending();
    };
    a.checkForUpdates = [self] {
        if (self && self->services_.checkForUpdates)
            self->services_.checkForUpdates(true);
    };
    rail::RailTunnel* rail = services_.rail;
    a.toggleRail = [rail] {
        if (rail)
            rail->toggle();
    };
    a.anywhereHelp = [self] {
        if (!self || !self->services_.openUrl)
            return;
        const std::string site
            = self->services_.defaults.string("cloud.siteOrigin").value_or("https://kovra.app");
        self->services_.openUrl(QString::fromStdString(site) + QStringLiteral("/anywhere"));
    };
    a.openLoginItems = [self] {
        // No separate login-items screen here: the entry is the autostart file the switch writes.
        if (self && self->services_.launch)
            self->services_.launch->refresh();
    };
    a.copyDiagnostics = [self] {
        if (!self)
            return;
        if (HostController* host = self->services_.host) {
            if (self->services_.copyText)
                self->services_.copyText(QString::fromStdString(MacDiag::text(host->diagSnapshot())));
            self->log(QStringLiteral("diagnostics copied to clipboard"));
        }
        self->flashCopied();
    };
    a.sendDiagnostics = [self] {
        if (!self)
            return;
        const std::string note = self->state_.diagNote.toStdString();
        self->state_.diagNote.clear();
        if (HostController* host = self->services_.host)
            host->sendDiagnostics(note);
        self->refresh();
    };
    a.openConsole = [self] {
        if (self && self->services_.consoleLogPath)
            openConsoleFile(self->services_.consoleLogPath(), self->services_.openUrl);
    };
    a.sendFeedback = [self] {
        if (!self)
            return;
        self->state_.showFeedback = true;
        if (self->services_.showFeedback)
            self->services_.showFeedback();
        self->state_.showFeedback = false;
    };
    a.revealTarnFolder = [] {
        viewer::teleport::TarnwellLauncherMint::revealFolder(viewer::teleport::LauncherPlaces::standard());
    };
    a.retryOverview = [account] {
        if (account) {
            auto fetching = account->refreshOverview(true);
            (void)fetching;
        }
    };
    return a;
}

SettingsBindings SettingsView::liveBindings()
{
    SettingsBindings b;
    const platform::Defaults d = services_.defaults;
    QPointer<SettingsView> self(this);
    const auto viewState = [self](auto member, auto fallback) {
        using T = decltype(fallback);
        return Binding<T>([self, member, fallback] { return self ? self->state_.*member : fallback; },
            [self, member](const T& v) {
                if (!self)
                    return;
                self->state_.*member = v;
                self->refresh();
            });
    };

    // Account.
    if (account::AccountSession* a = services_.account) {
        const auto shown = a->displayState();
        if (shown.kind == account::AccountDisplayState::Kind::signedIn)
            b.accountEmail = liveText(shown.email);
        else if (shown.kind == account::AccountDisplayState::Kind::signInAgain)
            b.accountLapsedEmail = liveText(shown.email);
        b.accountBusy = a->busy() && !a->waitingForBrowser();
        if (a->identity() && !a->identity()->name.empty())
            b.accountName = liveText(a->identity()->name);
        const bool signedIn = a->isSignedIn();
        b.accountOverview = signedIn ? overviewWords(true, a->overviewState(), a->overview()) : QString();
        b.accountOverviewFailed = signedIn && a->overviewState() == account::OverviewState::failed;
    }
    if (b.accountName.isEmpty())
        b.accountName = QStringLiteral("Your Ostrel account");
    for (const ThemeScheme& s : ThemeCatalog::schemes())
        b.schemes.push_back({ s.id, s.name, s.accent });
    b.activeScheme = services_.theme->schemeID();

    // Updates.
    b.updAutoCheck = storedBool("VQUpdateAutoCheck", true);
    b.updAutoDownload = storedBool("VQUpdateAutoDownload", true);
    b.updAutoInstall = storedBool("VQUpdateAutoInstall", true);
    b.updateMaster = Binding<bool>([c = b.updAutoCheck, dl = b.updAutoDownload,
                                       in = b.updAutoInstall] { return c.get() && dl.get() && in.get(); },
        [c = b.updAutoCheck, dl = b.updAutoDownload, in = b.updAutoInstall](const bool& v) {
            c.set(v);
            dl.set(v);
            in.set(v);
        });
    b.updaterRuns = VQUpdate::shared() && VQUpdate::shared()->runs();
    b.pendingUpdate = liveText(d.string("kmm.pendingUpdate"));
    b.updateStatus = liveText(d.string("kmm.updateStatus"));

    // This computer as a host.
    HostController* host = services_.host;
    b.hostAddress
        = host && host->lanEnabled() ? liveText(host->phoneURL()) : QStringLiteral("Internet relay only");
    const auto hostFlag
        = [self, host](bool (HostController::*get)() const, void (HostController::*set)(bool)) {
              return Binding<bool>([host, get] { return host && (host->*get)(); },
                  [self, host, set](const bool& v) {
                      if (host)
                          (host->*set)(v);
                      if (self)
                          self->refresh();
                  });
          };
    b.lanEnabled = hostFlag(&HostController::lanEnabled, &HostController::setLanEnabled);
    b.hostShareable = hostFlag(&HostController::hostShareable, &HostController::setHostShareable);
    b.hostIsolated = hostFlag(&HostController::hostIsolated, &HostController::setHostIsolated);
    LaunchAtLogin* launch = services_.launch;
    b.launchAtLogin = Binding<bool>([launch] { return launch && launch->enabled(); },
        [self, launch](const bool& v) {
            if (launch)
                launch->set(v);
            if (self)
                self->refresh();
        });
    b.launchNeedsApproval = launch && launch->needsApproval();
    b.autoStart = storedBool("autostart2", true);
    b.plugInScreen = storedBool(PlugInAndGo::enabledKey, false);
    b.plugInAvailable = false; // no Sidecar display manager on Linux
    {
        PlugInAndGo::State st;
        st.installed = true;
        st.enabled = d.boolValue(PlugInAndGo::enabledKey);
        st.running = false;
        if (const auto ev = d.string(PlugInAndGo::lastEventKey); ev && !ev->empty())
            st.lastEvent = *ev;
        if (const double at = d.doubleValue(PlugInAndGo::lastEventAtKey); at > 0)
            st.lastEventAt = QDateTime::fromMSecsSinceEpoch(qint64(at * 1000));
        if (const auto line = PlugInAndGo::eventLine(st, QDateTime::currentDateTime()))
            b.plugInLastEvent = liveText(*line);
    }

    // Sessions.
    b.pinnedChrome = storedBool("viewer_pinned_chrome", true);
    b.sharedClipboard = storedBool("shared_clipboard", true);
    b.connectCardStyle = storedString("viewer.connect.card.style", QStringLiteral("bleed"));
    b.connectStyles = connectStyleOptions();
    b.localMacName = liveText(viewer::LocalMac::shortName());
    b.defaultQuality = viewState(&SettingsViewState::defaultQuality, QString());
    b.qualityOptions = qualityOptionList();
    b.defaultBudget = viewState(&SettingsViewState::defaultBudget, 0);
    b.budgetLadder = { 3, 5, 7, 10, 15, 20, 25, 30, 35, 40, 45, 50 };
    b.defaultConstantFPS = viewState(&SettingsViewState::defaultConstantFPS, false);

    // Keyboard.
    b.captureLevel = storedString("viewer.capture.level", QStringLiteral("immersive"));
    for (const auto& [level, title] : { std::pair { viewer::CaptureLevel::off, "Typing only" },
             std::pair { viewer::CaptureLevel::shortcuts, "System keys" },
             std::pair { viewer::CaptureLevel::immersive, "Immersive" } }) {
        b.captureOptions.push_back({ liveText(std::string(viewer::rawValue(level))), QString::fromUtf8(title),
            liveText(viewer::blurb(level, "the computer you are driving", "this computer", true)) });
    }
    const auto storedLevel = viewer::captureLevelFromRaw(b.captureLevel.get().toStdString());
    b.captureAbsorbing = storedLevel && viewer::absorbing(*storedLevel);
    b.accessibilityTrusted = services_.accessibilityTrusted && services_.accessibilityTrusted();
    b.captureGestures = storedBool("viewer.capture.gestures", true);
    b.dictationSource = storedString("viewer.dictationSource", QStringLiteral("thisMac"));
    b.dictationOptions = dictationOptionList();
    b.micSource = Binding<QString>(
        [d] {
            return KovraMicSources::stored(d) == KovraMicSource::driversSeat ? QStringLiteral("driversSeat")
                                                                             : QStringLiteral("farMacsOwn");
        },
        [self, d](const QString& v) {
            KovraMicSources::store(
                v == QLatin1String("driversSeat") ? KovraMicSource::driversSeat : KovraMicSource::farMacsOwn,
                d);
            if (self)
                self->refresh();
        });
    b.micOptions = micOptionList();
    if (const auto refusal = KovraAudioSeat::shared().refusalFor(KovraAudioClaim::microphoneToHost))
        b.micBlocked = liveText(refusal->reason());
    b.keysThatStayHere = viewState(&SettingsViewState::keysThatStayHere, QString());
    b.detectedDictation = state_.detectedDictation;
    b.shortcuts = makeShortcuts();

    // Windows and access.
    b.sessionWindows = storedString("viewer_session_windows", QStringLiteral("tabs"));
    b.fullscreenDefault = Binding<bool>([d] { return FullScreenPreference::alwaysForAll(d); },
        [self, d](const bool& v) {
            FullScreenPreference::setAlwaysForAll(v, d);
            if (self)
                self->refresh();
        });
    b.offerAppleEngine = storedBool("viewer_offer_apple_engine", true);
    b.nativeMacLAN = storedBool("viewer_native_mac_lan", false);
    b.execEnabled = storedBool("kovra.exec.enabled", false);
    b.tunnelEnabled = storedBool("kovra.tunnel.enabled", false);
    if (rail::RailTunnel* r = services_.rail) {
        b.railUp = r->phase().kind == rail::RailPhase::up;
        if (b.railUp)
            b.railAddress = liveText(r->phase().address);
    }
    b.coherenceEnabled = storedBool("kovra.coherence.enabled", false);
    if (auto* windows = services_.openWindows) {
        for (const auto& entry : windows->entries()) {
            b.pulledWindows.push_back(
                { liveText(entry.req.sessionKey) + QLatin1Char('#') + QString::number(entry.req.windowID),
                    liveText(entry.req.appName), liveText(entry.req.title), liveText(entry.req.bundleID),
                    entry.close });
        }
    }
    b.dockIcons = state_.mintedIcons;
    b.mintFailure = state_.mintFailure;

    // Help.
    if (host) {
        if (host->supportCode())
            b.supportCode = liveText(*host->supportCode());
        b.diagSending = host->diagSending();
    }
    b.diagNote = viewState(&SettingsViewState::diagNote, QString());
    b.copied = state_.copied;
    b.buildLabel = buildLabelFor(BuildInfo::version(), BuildInfo::build(), BuildInfo::shipped());

    // Usage.
    b.usage = state_.usageSummary;
    b.usageHidden = storedBool("usage.readout.hidden", false);

    b.actions = makeActions();
    b.appIcon = [](const QString& bundleID, QWidget* parent) -> QWidget* {
        return new viewer::teleport::AppIconView(bundleID.toStdString(), std::string(), 20, parent);
    };
    return b;
}

AppPresence*& settingsPresence()
{
    static AppPresence* presence = nullptr;
    return presence;
}

SettingsServices SettingsServices::live(HostController* host)
{
    SettingsServices s = functions();
    s.host = host;
    s.account = &account::AccountSession::shared();
    s.theme = &ThemeStore::shared();
    s.launch = &LaunchAtLogin::shared();
    s.rail = &rail::RailTunnel::shared();
    s.shortcuts = &KovraShortcuts::shared();
    s.openWindows = &viewer::teleport::TarnwellOpenWindows::shared();
    s.presence = settingsPresence();
    return s;
}

SettingsServices SettingsServices::functions()
{
    SettingsServices s;
    s.recordUsage = [](const std::string& id) { UsageStore::shared().record(id); };
    s.usageSummary = [](std::function<void(const UsageSummary&)> done) {
        UsageStore::shared().summaryAsync(
            std::nullopt, [done = std::move(done)](const UsageSummary& summary) {
                // The journal answers on its own queue; the window takes it on the main thread.
                if (QCoreApplication* app = QCoreApplication::instance())
                    QMetaObject::invokeMethod(
                        app, platform::handedOver([done, summary] { done(summary); }), Qt::QueuedConnection);
            });
    };
    s.log = [](const QString& line) { DiagLog::shared().log(line.toStdString()); };
    s.pushTheme = [](const QString& id) { PrefsSync::pushTheme(id.toStdString()); };
    s.environmentPane = []() -> std::optional<QString> {
        if (!qEnvironmentVariableIsSet("KOVRA_SETTINGS_PANE"))
            return std::nullopt;
        return qEnvironmentVariable("KOVRA_SETTINGS_PANE");
    };
    s.accessibilityTrusted = [] { return platform::systemPermissions()->accessibilityTrusted(); };
    s.openUrl = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
    s.applyPlugInScreen = [] {
        if (auto controller = PlugInScreenController::shared())
            controller->apply();
    };
    s.applyCaptureLevel = [](const QString& raw) {
        const auto level = viewer::captureLevelFromRaw(raw.toStdString());
        if (!level)
            return;
        auto& tap = viewer::SystemKeyTap::shared();
        if (*level == viewer::CaptureLevel::locked)
            tap.setLevel(*level);
        else
            tap.setStandingLevel(*level);
    };
    s.syncGestures = [] { viewer::SessionInput::shared().syncGestures(); };
    s.applyKeysThatStayHere = [](const std::vector<std::string>& rows) {
        auto& sources = viewer::CaptureDecision::shared();
        sources.setKeysThatStayHere(viewer::parseKeysThatStayHere(rows));
        return int(sources.keysThatStayHere().size());
    };
    s.showFeedback = [] { feedback::FeedbackWindow::present(); };
    s.installPending = [] {
        if (VQUpdate* updater = VQUpdate::shared())
            updater->installPendingNow();
    };
    s.checkForUpdates = [](bool interactive) {
        if (VQUpdate* updater = VQUpdate::shared())
            updater->checkNow(interactive);
    };
    s.copyText = [](const QString& text) {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) {
            clipboard->clear();
            clipboard->setText(text);
        }
    };
    s.dictationLine = [] {
        return liveText(viewer::dictationRosterLine(viewer::CaptureDecision::shared().dictationRoster()));
    };
    s.consoleLogPath = [] { return kovraLogPath(); };
    return s;
}

} // namespace kovra::settings
