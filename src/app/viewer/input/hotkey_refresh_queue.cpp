#include "app/viewer/input/hotkey_refresh_queue.h"

#include "platform/thread_handover.h"

#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <optional>
#include <sys/inotify.h>
#include <unistd.h>

namespace kovra::viewer {

class HotkeyRefreshQueue::Worker : public QObject {
public:
    Worker(CaptureDecision& sources, LineWriter report, std::optional<platform::Defaults> settings)
        : sources_(sources)
        , settings_(std::move(settings))
        , refresher_(
              sources,
              [this](double seconds, std::function<void()> work) {
                  QTimer::singleShot(static_cast<int>(seconds * 1000), this, std::move(work));
              },
              &HotkeyRefreshQueue::now, report)
        , report_(std::move(report))
        , debounce_(this)
    {
        debounce_.setSingleShot(true);
        debounce_.setInterval(300);
        connect(
            &debounce_, &QTimer::timeout, this, [this] { say(refresher_.refreshDictation(true, now())); });
    }
    ~Worker() override { unwatch(); }

    HotkeySourceRefresher& refresher() { return refresher_; }

    void refreshBoth(bool force)
    {
        reloadSettings();
        say(refresher_.refreshDictation(force, now()));
        say(refresher_.refreshKeyWimble(force));
        say(refresher_.readScreenshotShortcuts());
    }

    std::pair<std::optional<std::string>, std::optional<std::string>> readBoth()
    {
        reloadSettings();
        say(refresher_.readScreenshotShortcuts());
        return { refresher_.refreshDictation(true, now()), refresher_.refreshKeyWimble(true) };
    }

    void watch()
    {
        if (notifier_)
            return;
        const auto folder = refresher_.wisprConfigPath.parent_path();
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) {
            const int wd = ::inotify_add_watch(fd_, folder.c_str(),
                IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB
                    | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
            if (wd < 0) {
                ::close(fd_);
                fd_ = -1;
            }
        }
        if (fd_ < 0) {
            // Not installed (yet): look again later, quietly.
            QTimer::singleShot(30'000, this, [this] { watch(); });
            return;
        }
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { drain(); });
    }

private:
    void reloadSettings()
    {
        if (settings_)
            sources_.reloadSettings(*settings_);
    }

    void say(const std::optional<std::string>& line)
    {
        if (line && report_)
            report_(*line);
    }

    void drain()
    {
        alignas(inotify_event) char buffer[4096];
        bool folderGone = false;
        bool any = false;
        // Bounded: the descriptor is non-blocking and each read empties part of the queue.
        for (int reads = 0; reads < 64; ++reads) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            any = true;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
                    folderGone = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (any)
            debounce_.start(); // bursts give one refresh, 0.3 s after the last event
        if (folderGone) {
            unwatch();
            QTimer::singleShot(1000, this, [this] { watch(); });
        }
    }

    void unwatch()
    {
        notifier_.reset();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    CaptureDecision& sources_;
    std::optional<platform::Defaults> settings_;
    HotkeySourceRefresher refresher_;
    LineWriter report_;
    QTimer debounce_;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};
// debounce_ is a child of the worker so it moves to the queue's thread with it.

HotkeyRefreshQueue::HotkeyRefreshQueue(CaptureDecision& sources, LineWriter report,
    std::function<void(HotkeySourceRefresher&)> configure, std::optional<platform::Defaults> settings)
    : sources_(sources)
    , report_(std::move(report))
{
    worker_ = new Worker(sources_, report_, std::move(settings));
    if (configure)
        configure(worker_->refresher());
    thread_.setObjectName(QStringLiteral("kovra.dictation-hotkeys"));
    worker_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.start(QThread::LowPriority);
}

HotkeyRefreshQueue::~HotkeyRefreshQueue()
{
    thread_.quit();
    thread_.wait();
}

double HotkeyRefreshQueue::now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void HotkeyRefreshQueue::scheduleRefresh(bool force)
{
    if (!sources_.claimRefresh(now(), force))
        return;
    QMetaObject::invokeMethod(
        worker_, platform::handedOver([worker = worker_, force] { worker->refreshBoth(force); }));
}

DictationRoster HotkeyRefreshQueue::loadNow()
{
    std::pair<std::optional<std::string>, std::optional<std::string>> lines;
    if (QThread::currentThread() == &thread_)
        lines = worker_->readBoth();
    else {
        // Qt's blocking call orders the worker's writes before the return, unseen by the
        // sanitizer: the hand-over is marked both ways.
        QMetaObject::invokeMethod(worker_,
            platform::handedOver([&lines, worker = worker_] { lines = worker->readBoth(); }),
            Qt::BlockingQueuedConnection);
        platform::handoverReceived();
    }
    if (report_) {
        if (lines.first)
            report_(*lines.first);
        if (lines.second)
            report_(*lines.second);
    }
    return sources_.dictationRoster();
}

void HotkeyRefreshQueue::watch()
{
    QMetaObject::invokeMethod(worker_, platform::handedOver([worker = worker_] { worker->watch(); }));
}

} // namespace kovra::viewer
