#include "engine/publisher/front_app_watch.h"

#include <vector>

namespace kovra {

std::shared_ptr<FrontAppWatch> FrontAppWatch::create(Reader readFront, int intervalMs)
{
    return std::shared_ptr<FrontAppWatch>(new FrontAppWatch(std::move(readFront), intervalMs));
}

FrontAppWatch::FrontAppWatch(Reader readFront, int intervalMs)
    : read_(std::move(readFront))
    , intervalMs_(intervalMs)
{
}

FrontAppWatch::~FrontAppWatch() = default;

FrontAppWatch::Reader FrontAppWatch::fromWorkspace(std::weak_ptr<platform::Workspace> workspace)
{
    return [workspace]() -> std::optional<Activation> {
        auto desktop = workspace.lock();
        if (!desktop)
            return std::nullopt;
        int32_t pid = 0;
        for (const auto& window : desktop->onScreenWindows()) {
            if (window.windowLayer == 0 && window.isOnScreen && window.owningApplication
                && window.owningApplication->processId > 0) {
                pid = window.owningApplication->processId;
                break;
            }
        }
        if (pid <= 0)
            return std::nullopt;
        Activation front { pid, std::nullopt, std::nullopt };
        for (const auto& app : desktop->runningApplications()) {
            if (app.processId == pid) {
                front.bundleID = app.bundleId;
                front.name = app.name;
                break;
            }
        }
        return front;
    };
}

std::shared_ptr<FrontAppWatch> FrontAppWatch::shared(std::shared_ptr<platform::Workspace> workspace)
{
    // Never released: its timer must not outlive the application's event loop at exit.
    static std::mutex made;
    static auto* watch = new std::shared_ptr<FrontAppWatch>();
    std::lock_guard guard(made);
    if (!*watch && workspace) {
        *watch = create(fromWorkspace(workspace));
        (*watch)->start();
    }
    return *watch;
}

int FrontAppWatch::addListener(Listener listener)
{
    std::lock_guard guard(lock_);
    const int id = nextListener_++;
    listeners_[id] = std::move(listener);
    return id;
}

void FrontAppWatch::removeListener(int id)
{
    std::lock_guard guard(lock_);
    listeners_.erase(id);
}

std::optional<FrontAppWatch::Activation> FrontAppWatch::front() const
{
    std::lock_guard guard(lock_);
    return front_;
}

void FrontAppWatch::start()
{
    if (timer_)
        return;
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(intervalMs_);
    std::weak_ptr<FrontAppWatch> weak = weak_from_this();
    QObject::connect(timer_.get(), &QTimer::timeout, [weak] {
        if (auto self = weak.lock())
            self->poll();
    });
    timer_->start();
    poll();
}

void FrontAppWatch::poll()
{
    const auto now = read_ ? read_() : std::nullopt;
    if (!now)
        return;
    {
        std::lock_guard guard(lock_);
        if (front_ && front_->processId == now->processId)
            return;
    }
    post(*now);
}

void FrontAppWatch::post(const Activation& activation)
{
    std::vector<Listener> listeners;
    {
        std::lock_guard guard(lock_);
        front_ = activation;
        for (const auto& [id, listener] : listeners_)
            listeners.push_back(listener);
    }
    for (const auto& listener : listeners)
        listener(activation);
}

} // namespace kovra
