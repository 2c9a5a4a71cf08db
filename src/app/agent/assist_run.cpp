#include "app/agent/assist_run.h"

#include "app/account/cloud_endpoints.h"
#include "app/shell/app_shell.h"
#include "app/shell/launch_switches.h"
#include "app/shell/platform_words.h"
#include "engine/agent/assist_agent.h"
#include "engine/displays/viewer_display.h"
#include "engine/log/engine_log.h"
#include "engine/publisher/publisher.h"
#include "engine/streamer/screen_streamer.h"
#include "parlane/support/continuation.h"
#include "parlane/support/task_helpers.h"
#include "platform/defaults.h"
#include "platform/x11/x11_displays.h"
#include "platform/x11/x11_screen_capture.h"
#include "webrtc/runtime.h"

#include <QSocketNotifier>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace kovra {

namespace {

// SIGINT, SIGTERM and SIGHUP, blocked in every thread (the mask is inherited by threads made
// later) and read from one descriptor: before the grant a signal ends the run at once (nothing
// to take back), after it the session's stop sequence runs.
class TerminalSignals {
public:
    static TerminalSignals& shared()
    {
        static auto* watcher = new TerminalSignals; // lives to the end of the process
        return *watcher;
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    /// Reads one pending signal; 0 when none.
    int take()
    {
        signalfd_siginfo info {};
        return ::read(fd_, &info, sizeof info) == ssize_t(sizeof info) ? int(info.ssi_signo) : 0;
    }
    void watch(QObject* owner)
    {
        if (fd_ < 0 || notifier_)
            return;
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, owner);
        QObject::connect(notifier_, &QSocketNotifier::activated, owner, [this] {
            const int number = take();
            if (number == 0)
                return;
            if (stop_)
                stop_();
            else
                endAt(128 + number);
        });
    }
    void setStop(std::function<void()> stop) { stop_ = std::move(stop); }
    static void endAt(int status)
    {
        std::fflush(stderr);
        EngineLog::shared().flush();
        std::_Exit(status);
    }

private:
    TerminalSignals()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0)
            fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::function<void()> stop_;
};

// One line of the terminal; a signal while waiting for it ends the run (no control was given).
std::optional<std::string> readAnswer()
{
    std::fflush(stderr);
    auto& terminal = TerminalSignals::shared();
    std::string line;
    for (;;) {
        pollfd fds[2] = { { STDIN_FILENO, POLLIN, 0 }, { terminal.fd(), POLLIN, 0 } };
        const int ready = ::poll(fds, terminal.ok() ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return std::nullopt;
        if (terminal.ok() && (fds[1].revents & POLLIN))
            if (const int number = terminal.take())
                TerminalSignals::endAt(128 + number);
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0)
            return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n')
            return line;
        if (line.size() < 4096)
            line += c;
    }
}

std::shared_ptr<ScreenStreamer> ownCapture()
{
    const std::string display = qEnvironmentVariable("DISPLAY").toStdString();
    std::shared_ptr<platform::ScreenCapture> capture = platform::X11ScreenCapture::open(display);
    std::shared_ptr<platform::Displays> displays = platform::X11Displays::open(display);
    if (!capture || !displays)
        return nullptr;
    ScreenStreamerOptions options;
    options.capture = std::move(capture);
    options.displays = std::move(displays);
    ViewerDisplay::captureHooks(options.hooks);
    return ScreenStreamer::create(true, std::move(options));
}

QCoro::Task<std::optional<std::string>> call(std::optional<std::string> base, std::string path,
    std::optional<std::string> body, std::chrono::milliseconds timeout)
{
    if (!base)
        co_return std::nullopt;
    const QUrl url(QString::fromStdString(*base + path));
    if (!url.isValid())
        co_return std::nullopt;
    CloudEndpoints endpoints;
    QNetworkRequest request = endpoints.jsonRequest(url, timeout, false);
    if (!body)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QVariant());
    std::optional<QByteArray> payload;
    if (body)
        payload = QByteArray::fromStdString(*body);
    auto sending = sendCloudRequest(request, payload);
    const CloudReply reply = co_await sending;
    if (reply.status < 0)
        co_return std::nullopt;
    co_return reply.body.toStdString();
}

// The leg of the session; kept until the process ends.
std::shared_ptr<Publisher>& sessionLeg()
{
    static std::shared_ptr<Publisher> leg;
    return leg;
}

QCoro::Task<void> runAssistLeg(std::string url, std::string token)
{
    webrtc::initialize();
    PublisherOptions options;
    options.makeOwnStreamer = [] { return ownCapture(); };
    // One-machine runs (tests, demos) keep ICE on loopback, as the host's legs do.
    options.engine.loopbackOnly = platform::Defaults::standard().boolValue("host.loopbackOnly");
    auto leg = Publisher::create(nullptr, "lan", std::move(options));
    leg->setAssistMode(true);
    leg->setInjectionAllowed(true);
    sessionLeg() = leg;
    auto running = leg->run(std::move(url), std::move(token), {});
    co_await running;
}

QCoro::Task<void> runAssist(std::shared_ptr<AssistAgent> agent, std::string code, bool autoYes)
{
    auto running = agent->run(std::move(code), autoYes);
    co_await running;
}

int assistJob(const QStringList& arguments)
{
    const auto code = LaunchSwitches::valueAfter(arguments, QStringLiteral("--assist"));
    if (!code || code->startsWith(QLatin1String("--")))
        return LaunchSwitches::usageError(
            QStringLiteral("--assist"), QStringLiteral("<session code> [--yes]"));
    const bool autoYes = arguments.contains(QStringLiteral("--yes"));
    const auto endpoints = CloudEndpoints::current();
    const auto env = qEnvironmentVariable("KOVRA_AUTH_BASE").toStdString();
    const auto base = assistBase(env.empty() ? std::nullopt : std::optional<std::string>(env),
        endpoints.assistOrigin, endpoints.allowPlain);
    if (!base) {
        // Nothing is asked of an address that is not https: the run ends here.
        std::fprintf(stderr, "assist: the assist service's address is not an https address\n");
        return LaunchExit::failed;
    }
    // A peer closing a socket ends that connection, not the session.
    std::signal(SIGPIPE, SIG_IGN);
    auto& terminal = TerminalSignals::shared();
    terminal.watch(QCoreApplication::instance());

    AssistAgent::Services s;
    s.get = [base](std::string path) {
        return call(base, std::move(path), std::nullopt, std::chrono::seconds(10));
    };
    s.post = [base](std::string path, std::string body) {
        return call(base, std::move(path), std::move(body), std::chrono::seconds(60));
    };
    s.print = [](const std::string& line) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(platformText(QString::fromStdString(line))));
        std::fflush(stderr);
    };
    s.prompt = [](const std::string& text) {
        std::fputs(qUtf8Printable(platformText(QString::fromStdString(text))), stderr);
        std::fflush(stderr);
    };
    s.readLine = readAnswer;
    s.exit = [](int status) { TerminalSignals::endAt(status); };
    s.runLeg = runAssistLeg;
    s.setInjectionAllowed = [](bool allowed) {
        if (const auto& leg = sessionLeg())
            leg->setInjectionAllowed(allowed);
    };
    s.watchSignals = [](std::function<void()> stop) { TerminalSignals::shared().setStop(std::move(stop)); };
    s.after = [](std::chrono::milliseconds delay, std::function<void()> work) {
        parlane::Executor::main().postAfter(delay, std::move(work));
    };
    auto agent = AssistAgent::create(std::move(s));
    static std::shared_ptr<AssistAgent> kept;
    kept = agent;
    parlane::detachedDiscarding([agent, code = code->toStdString(), autoYes](
                                    parlane::CancelToken) { return runAssist(agent, code, autoYes); });
    return LaunchExit::keepRunning;
}

} // namespace

std::optional<std::string> assistBase(
    const std::optional<std::string>& authBase, const std::string& assistOrigin, bool allowPlain)
{
    std::string base = authBase && !authBase->empty() ? *authBase : assistOrigin;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    const QUrl url(QString::fromStdString(base));
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || !(scheme == "https" || (allowPlain && scheme == "http")))
        return std::nullopt;
    return base;
}

void installAssistLaunch(AppShell& shell)
{
    LaunchSwitch sw;
    sw.name = QStringLiteral("--assist");
    sw.phase = LaunchPhase::early;
    sw.order = 95;
    sw.help = QStringLiteral(
        "<code> [--yes]: let a helper control this computer for one remote-help session (until "
        "Ctrl-C, the helper's end or 30 minutes)");
    sw.job = assistJob;
    sw.needsGui = false;
    shell.switches().add(std::move(sw));
}

} // namespace kovra
