#include "app/shell/app_shell.h"

#include "app/shell/app_notifications.h"
#include "app/shell/app_presence.h"
#include "app/shell/diag_log.h"
#include "app/shell/notification_center.h"
#include "app/shell/platform_text_filter.h"
#include "app/shell/quit_intent.h"
#include "app/shell/shown_texts.h"
#include "app/shell/single_instance.h"
#include "app/shell/stall_watch.h"
#include "engine/input/clipboard_verbs.h"
#include "engine/input/clipboard_watch.h"
#include "engine/log/engine_log.h"
#include "kovra_build_paths.h"
#include "platform/application_end.h"
#include "platform/defaults.h"
#include "platform/display_server.h"
#include "platform/paths.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kovra {

namespace {

// Qt's application object hands the C library the person's locale; the numbers this program
// writes and reads through it (wire and settings texts, logs) keep their point in every language.
// On-screen numbers go through QLocale, which this leaves alone.
void keepCNumbers()
{
    std::setlocale(LC_NUMERIC, "C");
}

// The end of --help: where the person's files are and what hosting opens on the network.
QString filesAndPortsNote()
{
    const auto path = [](const std::filesystem::path& p) { return QString::fromStdString(p.string()); };
    return QStringLiteral(
        "Files:\n"
        "  settings   %1\n"
        "  logs       %2\n"
        "  data       %3\n"
        "Hosting opens the local media server on TCP port 7880\n"
        "(setting host.serverPort) with WebRTC media on UDP ports the system picks, and the gateway\n"
        "for viewers on TCP port 7883 (host.gatewayPort); a cable link adds 7890 and 7891\n"
        "(cable.serverPort, cable.rtcTcpPort).\n")
        .arg(path(platform::Defaults::standard().file()), path(platform::Paths::logs()),
            path(platform::Paths::applicationSupport()));
}

// SIGTERM and SIGINT reach the event loop through a pipe; the handler only writes the signal and
// its sender (one write under PIPE_BUF, so never torn).
int gSignalPipe[2] = { -1, -1 };
// Set once a signal asked for the quit. The process then ends as any quit does: the quit work,
// then the return from main (the quit work has stopped every thread that would outlive it).
bool gQuitBySignal = false;

struct QuitSignal {
    int number = 0;
    pid_t sender = 0;
};

void onQuitSignal(int signalNumber, siginfo_t* info, void*)
{
    const QuitSignal asked { signalNumber, info ? info->si_pid : 0 };
    [[maybe_unused]] const auto written = ::write(gSignalPipe[1], &asked, sizeof asked);
}

// "from pid N (name)": who asked this process to end, when the kernel says.
QString senderText(pid_t sender)
{
    if (sender <= 0)
        return {};
    QFile comm(QStringLiteral("/proc/%1/comm").arg(sender));
    const QString name
        = comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll()).trimmed() : QString();
    return name.isEmpty() ? QStringLiteral(" from pid %1").arg(sender)
                          : QStringLiteral(" from pid %1 (%2)").arg(sender).arg(name);
}

void installQuitSignals(QObject* owner)
{
    if (gSignalPipe[0] < 0) {
        if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            AppShell::log(
                QStringLiteral("launch: no signal pipe; SIGTERM ends the app without its quit work"));
            return;
        }
    }
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
        QuitSignal asked;
        while (::read(gSignalPipe[0], &asked, sizeof asked) == sizeof asked) {
            AppShell::log(QStringLiteral("received signal %1%2; quitting")
                              .arg(asked.number)
                              .arg(senderText(asked.sender)));
            gQuitBySignal = true;
            QCoreApplication::quit();
        }
    });
    struct sigaction action { };
    action.sa_sigaction = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// Whether the application can reach a display: a platform named outright or a Wayland socket
// is taken as given; an X display only when its server answers (Qt's xcb plugin aborts the
// process when it cannot connect).
bool hasDisplay()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return true;
    return !qEnvironmentVariableIsEmpty("DISPLAY") && platform::displayServerAnswers();
}

// Self-tests and tools draw off screen when no display answers; says so when one was named.
void offscreenWithoutDisplay()
{
    if (hasDisplay())
        return;
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        AppShell::log(QStringLiteral("launch: no X server answers at %1; this run draws off screen")
                          .arg(qEnvironmentVariable("DISPLAY")));
    qputenv("QT_QPA_PLATFORM", "offscreen");
}

// Every window carries the program's own icon (on X, Qt sets it as each window's _NET_WM_ICON, which
// a window list or a window picker shows): the icon theme's, else the copy installed beside the
// program, else a build tree's source copy.
void useOwnIcon()
{
    QIcon icon = QIcon::fromTheme(QStringLiteral("kovra-desktop"));
    const QString file = QStringLiteral("/icons/hicolor/scalable/apps/kovra-desktop.svg");
    const QStringList copies {
        QCoreApplication::applicationDirPath() + QStringLiteral("/../share") + file,
#ifdef KOVRA_SOURCE_SHARE_DIR
        QStringLiteral(KOVRA_SOURCE_SHARE_DIR "/..") + file,
#endif
    };
    for (const QString& path : copies)
        if (icon.isNull() && QFile::exists(path))
            icon = QIcon(path);
    if (!icon.isNull())
        QApplication::setWindowIcon(icon);
}

// The shell of this process, for the message hook below (one per process).
AppShell* gShell = nullptr;
QtMessageHandler gPreviousMessages = nullptr;

// Qt's xcb plugin says this, then calls exit(), when the X connection breaks (the X server went
// away): the app's roles and windows end here, before exit() runs the static destructors.
constexpr QLatin1String kX11ConnectionBroke("The X11 connection broke");

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (gPreviousMessages)
        gPreviousMessages(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qUtf8Printable(qFormatLogMessage(type, context, message)));
    if (type == QtWarningMsg && message.startsWith(kX11ConnectionBroke) && gShell && QCoreApplication::instance()
        && QThread::currentThread() == QCoreApplication::instance()->thread())
        gShell->end(QStringLiteral("the X server went away (%1)").arg(message));
}

QStringList linksIn(const QStringList& arguments)
{
    QStringList links;
    for (const auto& arg : arguments) {
        if (!arg.startsWith(QLatin1String("-")) && arg.contains(QLatin1String("://")))
            links << arg;
    }
    return links;
}

} // namespace

AppShell::AppShell(Identity identity)
    : identity_(std::move(identity))
{
    installShellSwitches();
}

AppShell::~AppShell()
{
    if (gShell == this)
        gShell = nullptr;
}

void AppShell::addEndStep(std::function<void()> step)
{
    endSteps_.push_back(std::move(step));
}

void AppShell::end(const QString& why)
{
    if (ended_)
        return;
    ended_ = true;
    log(QStringLiteral("quit: %1; the app's sessions and windows end now").arg(why));
    for (const auto& step : endSteps_)
        step();
    // The last lines are on disk before the process ends.
    EngineLog::shared().flush();
}

void AppShell::log(const QString& line)
{
    DiagLog::shared().log(line.toStdString());
}

bool AppShell::requestQuit()
{
    if (const auto reason = quitGate_.refusal()) {
        log(QStringLiteral("quit: refused (%1)").arg(*reason));
        return false;
    }
    QCoreApplication::quit();
    return true;
}

void AppShell::installShellSwitches()
{
    switches_.attach(
        QStringLiteral("--help"),
        [this](const QStringList&) {
            std::fputs(
                qUtf8Printable(switches_.helpText(identity_.programName, filesAndPortsNote())), stdout);
            return LaunchExit::ok;
        },
        QStringLiteral("print this help and exit"), false);
    switches_.attach(
        QStringLiteral("--version"),
        [this](const QStringList&) {
            std::printf("%s %s (build %s)\n", qUtf8Printable(identity_.programName),
                qUtf8Printable(identity_.version), qUtf8Printable(identity_.build));
            return LaunchExit::ok;
        },
        QStringLiteral("print the version and exit"), false);
    switches_.attach(
        QStringLiteral("--clip-thread-stress"),
        [](const QStringList& arguments) {
            // The seconds that follow, else 20 (also for what is not a number of seconds here).
            const auto value = LaunchSwitches::valueAfter(arguments, QStringLiteral("--clip-thread-stress"));
            bool number = false;
            double seconds = value ? value->toDouble(&number) : 0;
            if (!number || !(seconds >= 0 && seconds <= 86400))
                seconds = 20;
            return ClipboardVerbs::clipThreadStressCLI(seconds, ClipboardWatch::shared());
        },
        QStringLiteral(
            "push texts through the clipboard from four threads for [seconds] (default 20); it "
            "overwrites the clipboard, so it runs only with KOVRA_CLIP_STRESS=vm (0 survived, 3 not "
            "measured)"));
}

namespace {

// The services that must not outlive the application's GUI (the media stack: its connections and
// threads) end before the application object goes, after the quit work.
int endedBeforeTheApplication(int status)
{
    platform::endBeforeApplication();
    return status;
}

} // namespace

int AppShell::runSwitch(const LaunchSwitch& sw, const QStringList& arguments, int argc, char** argv)
{
    if (!sw.needsGui) {
        QCoreApplication app(argc, argv);
        keepCNumbers();
        const int status = sw.job(arguments);
        return endedBeforeTheApplication(status == LaunchExit::keepRunning ? app.exec() : status);
    }
    // Capture and render jobs draw off screen when there is no display.
    offscreenWithoutDisplay();
    QApplication app(argc, argv);
    keepCNumbers();
    app.setApplicationName(identity_.programName);
    app.setApplicationDisplayName(identity_.displayName);
    app.setApplicationVersion(identity_.version);
    useOwnIcon();
    app.setProperty("kovraBuild", identity_.build); // the About window shows it
    PlatformTextFilter::install(); // every on-screen text in this platform's words
    recordShownWindowsWhileRunning(); // KOVRA_SHOWN_TEXTS: what the windows show, for checks
    const int status = sw.job(arguments);
    return endedBeforeTheApplication(status == LaunchExit::keepRunning ? app.exec() : status);
}

void AppShell::runHandedOver(const QStringList& arguments)
{
    const LaunchSwitch* sw = switches_.match(LaunchPhase::afterLaunch, arguments);
    if (!sw || sw->audience != LaunchAudience::person || !switches_.isPersonRun(arguments)) {
        log(QStringLiteral("launch: a handed-over run names no switch of a person's; ignored"));
        return;
    }
    handingOver_ = true;
    const int status = sw->job(arguments);
    handingOver_ = false;
    if (status != LaunchExit::keepRunning && status != LaunchExit::ok)
        log(QStringLiteral("launch: the handed-over %1 ended with status %2").arg(sw->name).arg(status));
}

void AppShell::fillShellSteps(const QStringList& arguments)
{
    launch_.fill(QString::fromLatin1(LaunchAnchor::launchSwitches), QStringLiteral("after-launch switches"),
        [this, arguments]() -> std::optional<int> {
            if (const LaunchSwitch* sw = switches_.match(LaunchPhase::afterLaunch, arguments))
                return sw->job(arguments);
            return std::nullopt;
        });
    launch_.fill(QString::fromLatin1(LaunchAnchor::launchLine), QStringLiteral("launch line"),
        [this]() -> std::optional<int> {
            log(QStringLiteral("launch: %1 %2 (build %3), pid %4")
                    .arg(identity_.displayName, identity_.version, identity_.build)
                    .arg(QCoreApplication::applicationPid()));
            return std::nullopt;
        });
    // The person's quit leaves a marker for tools; a launch removes it. A relaunch, a signal's
    // ending and a command-line run's end are not the person quitting the app.
    launch_.fill(QString::fromLatin1(LaunchAnchor::quitIntentClear), QStringLiteral("quit marker"),
        []() -> std::optional<int> {
            QuitIntent::clearOnLaunch();
            return std::nullopt;
        });
    quit_->fill(QString::fromLatin1(QuitAnchor::quitIntent), QStringLiteral("quit marker"),
        std::chrono::milliseconds(200),
        [commandLineRun = LaunchSwitches::isCommandLineRun(arguments)](QuitDone done) {
            if (!commandLineRun && !gQuitBySignal)
                QuitIntent::recordIfUserInitiated();
            done();
        });
    launch_.fill(QString::fromLatin1(LaunchAnchor::stallWatch), QStringLiteral("stall watch"),
        [this]() -> std::optional<int> {
            stallWatch_ = std::make_unique<StallWatch>(
                StallLedger::shared(), [this] { return launch_.currentStep().toStdString(); },
                [](const std::string& line) { DiagLog::shared().log(line); }, StallWatch::Options {});
            stallWatch_->start();
            // The ledger reaches its file every ten minutes and at quit.
            auto* flush = new QTimer(QCoreApplication::instance());
            QObject::connect(
                flush, &QTimer::timeout, [] { StallLedger::shared().flush(stallSamplesPath()); });
            flush->start(std::chrono::minutes(10));
            return std::nullopt;
        });
    quit_->fill(QString::fromLatin1(QuitAnchor::stallLedger), QStringLiteral("stall ledger"),
        std::chrono::milliseconds(500), [this](QuitDone done) {
            if (stallWatch_)
                stallWatch_->stop();
            StallLedger::shared().flush(stallSamplesPath());
            done();
        });
    launch_.fill(QString::fromLatin1(LaunchAnchor::presence), QStringLiteral("tray and taskbar"),
        [this, arguments]() -> std::optional<int> {
            QObject::connect(presence_, &AppPresence::trayAppeared, presence_,
                [] { log(QStringLiteral("presence: a system tray appeared; the icon shows there")); });
            presence_->apply();
            if (!LaunchSwitches::isCommandLineRun(arguments)
                && presence_->choice() != PresenceChoice::dockOnly && !presence_->trayAvailable())
                log(QStringLiteral(
                    "presence: no system tray here; the app shows in the taskbar only (watching "
                    "for one to start)"));
            return std::nullopt;
        });
    launch_.fill(QString::fromLatin1(LaunchAnchor::openLinks), QStringLiteral("links on the command line"),
        [this, arguments]() -> std::optional<int> {
            for (const QString& link : linksIn(arguments))
                links_->route(link);
            return std::nullopt;
        });
}

int AppShell::refuseLine(const LaunchRefusal& refused, int argc, char** argv)
{
    std::fprintf(stderr, "%s: %s (see --help)\n", qUtf8Printable(identity_.programName),
        qUtf8Printable(refused.reason));
    // A person who started it from a launcher has no terminal: the window says it too.
    if (!hasDisplay())
        return LaunchExit::usage;
    QApplication app(argc, argv);
    keepCNumbers();
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return LaunchExit::usage; // nobody could close a window there
    app.setApplicationName(identity_.programName);
    app.setApplicationDisplayName(identity_.displayName);
    PlatformTextFilter::install();
    QString reason = refused.reason;
    if (!reason.isEmpty())
        reason[0] = reason[0].toUpper();
    if (!reason.endsWith(QLatin1Char('.')))
        reason += QLatin1Char('.');
    QMessageBox box(QMessageBox::Warning, refused.title, refused.headline, QMessageBox::Close);
    box.setInformativeText(reason);
    box.exec();
    return LaunchExit::usage;
}

int AppShell::run(int argc, char** argv)
{
    // The ring exists before anything else runs, or the first engine lines never reach it.
    DiagLog::shared();
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    arguments = LaunchSwitches::expandShortForms(arguments);

    if (const LaunchSwitch* sw = switches_.match(LaunchPhase::early, arguments))
        return runSwitch(*sw, arguments, argc, argv);
    const bool commandLineRun = LaunchSwitches::isCommandLineRun(arguments);
    const LaunchSwitch* afterLaunch = switches_.match(LaunchPhase::afterLaunch, arguments);
    if (!afterLaunch) {
        if (const auto unknown = switches_.unknownOption(arguments)) {
            std::fprintf(stderr, "%s: unknown option %s (see --help)\n",
                qUtf8Printable(identity_.programName), qUtf8Printable(*unknown));
            return LaunchExit::usage;
        }
    } else if (afterLaunch->check) {
        // A line that cannot work is refused before the app reads or writes anything.
        if (const auto refused = afterLaunch->check(arguments))
            return refuseLine(*refused, argc, argv);
    }

    if (readIdentity)
        readIdentity();
    if (!commandLineRun) {
        const auto moved = platform::Paths::carrySharedConfigFromHome();
        if (!moved.empty())
            log(QStringLiteral("settings: moved %1 file(s) from ~/.config/kovramymac to %2")
                    .arg(moved.size())
                    .arg(QString::fromStdString(platform::Paths::sharedConfig().string())));
    }
    if (carryLegacySettings) {
        if (const auto carried = carryLegacySettings(); carried && carried->count > 0)
            log(QStringLiteral("settings: carried %1 from %2 (app ID move)")
                    .arg(carried->count)
                    .arg(carried->legacyID));
    }
    // A peer closing a socket or pipe must end that connection, not the app.
    std::signal(SIGPIPE, SIG_IGN);

    // A command-line run goes on without a display (off screen); a plain launch needs one, and
    // ends with a line that says so rather than Qt's abort.
    if (commandLineRun) {
        offscreenWithoutDisplay();
    } else if (!hasDisplay()) {
        const QString display = qEnvironmentVariable("DISPLAY");
        const QString why = display.isEmpty() ? QStringLiteral("DISPLAY is not set")
                                              : QStringLiteral("no X server answers at ") + display;
        std::fprintf(stderr, "%s: no display to show windows on (%s)\n", qUtf8Printable(identity_.programName),
            qUtf8Printable(why));
        return LaunchExit::failed;
    }
    QApplication app(argc, argv);
    keepCNumbers();
    app.setApplicationName(identity_.programName);
    app.setApplicationDisplayName(identity_.displayName);
    app.setApplicationVersion(identity_.version);
    useOwnIcon();
    app.setProperty("kovraBuild", identity_.build); // the About window shows it
    PlatformTextFilter::install(); // every on-screen text in this platform's words
    recordShownWindowsWhileRunning(); // KOVRA_SHOWN_TEXTS: what the windows show, for checks
    // The app lives in the tray; closing its last window does not end it.
    app.setQuitOnLastWindowClosed(false);

    links_ = new LinkRouter(&AppShell::log, &app);
    quit_ = new QuitSequence(&AppShell::log, &app);
    presence_ = new AppPresence(platform::Defaults::standard(), commandLineRun, &app);
    presence_->quit = [this] { requestQuit(); };

    // A person's --open or --devices reaches the running copy like a plain launch; when none runs
    // it holds the lock itself, so a later link or launch reaches it.
    const bool personRun = commandLineRun && switches_.isPersonRun(arguments);
    if (!commandLineRun || personRun) {
        SingleInstance::Options instanceOptions;
        instanceOptions.answerWithin = SingleInstance::answerWithinFrom(qgetenv("KOVRA_INSTANCE_ANSWER_MS"));
        instance_ = new SingleInstance(instanceOptions, &AppShell::log, &app);
        const auto role = personRun ? instance_->startRun(arguments) : instance_->start(linksIn(arguments));
        switch (role) {
        case SingleInstance::Role::forwarded:
            return LaunchExit::ok;
        case SingleInstance::Role::noAnswer:
            std::fprintf(stderr,
                "%s: a running copy (pid %lld) holds the instance lock but does not answer\n",
                qUtf8Printable(identity_.programName), static_cast<long long>(instance_->lockHolderPid()));
            return LaunchExit::failed;
        case SingleInstance::Role::primary:
        case SingleInstance::Role::tookOver:
            QObject::connect(
                instance_, &SingleInstance::linksReceived, links_, [this](const QStringList& links) {
                    for (const QString& link : links)
                        links_->route(link);
                });
            QObject::connect(
                instance_, &SingleInstance::reopenRequested, presence_, [this] { presence_->reopen(); });
            QObject::connect(instance_, &SingleInstance::runRequested, &app,
                [this](const QStringList& run) { runHandedOver(run); });
            break;
        case SingleInstance::Role::failed:
            break;
        }
    }

    installQuitSignals(&app);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, quit_, [this] {
        quit_->run();
        end(QStringLiteral("the quit work is done"));
        // The quit's own lines are on disk before the process ends.
        EngineLog::shared().flush();
    });

    fillShellSteps(arguments);
    if (onApplicationReady)
        onApplicationReady(*this);
    // After the program's own handlers: the hook that hears the X connection break.
    gShell = this;
    gPreviousMessages = qInstallMessageHandler(onQtMessage);
    // A quality-measuring cell has the dashboard opened without taking the focus.
    if (qEnvironmentVariableIsSet("KOVRA_AUTO_QUALITY_CELL")) {
        log(QStringLiteral("autoQuality cell: launch hook armed — opening dashboard quietly"));
        QTimer::singleShot(1500, &app,
            [] { viewer::NotificationCenter::shared().post(AppNotifications::openDashboardQuietly); });
    }

    QTimer::singleShot(0, &app, [this] {
        const auto status = launch_.run();
        if (status && *status != LaunchExit::keepRunning)
            QCoreApplication::exit(*status);
    });
    return endedBeforeTheApplication(app.exec());
}

} // namespace kovra
