#include "engine/control/caret_watch.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace kovra {
namespace {

// Every leg's watch hears the one reader's moves.
std::mutex& caretWatchersLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<std::weak_ptr<CaretWatch>>& caretWatchers()
{
    static std::vector<std::weak_ptr<CaretWatch>> watchers;
    return watchers;
}

double caretUptime()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

std::shared_ptr<platform::CaretReader> CaretWatch::desktopReader()
{
    static const std::shared_ptr<platform::CaretReader> reader = [] {
        auto opened = platform::openCaretReader();
        opened->setOnCaretMoved([] {
            std::vector<std::weak_ptr<CaretWatch>> watchers;
            {
                std::lock_guard guard(caretWatchersLock());
                watchers = caretWatchers();
            }
            for (const auto& weak : watchers)
                if (auto watch = weak.lock())
                    watch->moved();
        });
        return opened;
    }();
    return reader;
}

std::shared_ptr<CaretWatch> CaretWatch::create(Hooks hooks)
{
    auto watch = std::shared_ptr<CaretWatch>(new CaretWatch(std::move(hooks)));
    std::weak_ptr<CaretWatch> weak = watch;
    CaretTrigger::Hooks t;
    t.hasReceiver = [weak] {
        auto self = weak.lock();
        return self && self->hooks_.hasViewers && self->hooks_.hasViewers();
    };
    // The watched process is the one holding the focus when the reads run.
    t.pid = [weak] {
        auto self = weak.lock();
        return self && self->hooks_.reader && self->hooks_.reader->unavailableReason().empty() ? 1 : 0;
    };
    t.caretWanted = [weak] {
        auto self = weak.lock();
        return self && self->wanted();
    };
    t.evaluate = [weak](bool force) {
        if (auto self = weak.lock())
            self->evaluate(force);
    };
    watch->trigger_ = std::make_unique<CaretTrigger>(std::move(t));
    {
        std::lock_guard guard(caretWatchersLock());
        std::erase_if(caretWatchers(), [](const auto& w) { return w.expired(); });
        caretWatchers().push_back(watch);
    }
    return watch;
}

CaretWatch::CaretWatch(Hooks hooks)
    : hooks_(std::move(hooks))
{
    if (!hooks_.reader)
        hooks_.reader = desktopReader();
    if (!hooks_.uptime)
        hooks_.uptime = caretUptime;
}

CaretWatch::~CaretWatch() = default;

bool CaretWatch::wanted() const
{
    // The person at this machine types where they look: reports wait until it is unattended.
    return !(hooks_.physicalUserActive && hooks_.physicalUserActive(8));
}

void CaretWatch::refreshSoon()
{
    const std::string reason = hooks_.reader ? hooks_.reader->unavailableReason() : "no reader";
    if (!reason.empty()) {
        if (!unavailableSaid_.exchange(true))
            hooks_.link.plog(
                "caret: unavailable on this desktop (" + reason + "); viewers get no caret notices");
        return;
    }
    trigger_->scheduleCaret(0.12, true);
}

void CaretWatch::moved()
{
    if (trigger_)
        trigger_->scheduleCaret(0.06, false);
}

std::optional<CaretBox> CaretWatch::readCaret(platform::CaretReader& reader, bool force)
{
    const int32_t pid = reader.focusedProcess();
    auto app = pid > 0 ? reader.application(pid) : nullptr;
    if (!app)
        return std::nullopt;
    const auto focused = app->focusedElement();
    if (!focused.value || !*focused.value)
        return std::nullopt;
    auto& element = **focused.value;
    if (!element.isTextInput())
        return std::nullopt;
    if (auto caret = CaretGeometry::caretRect(element))
        return caret;
    return force ? CaretGeometry::frame(element) : std::nullopt;
}

void CaretWatch::evaluate(bool force)
{
    uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        generation = ++generation_;
    }
    std::weak_ptr<CaretWatch> weak = weak_from_this();
    auto reader = hooks_.reader;
    // The reads wait on other applications: never on the main thread.
    QThreadPool::globalInstance()->start([weak, reader, force, generation] {
        auto caret = readCaret(*reader, force);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, caret, force, generation] {
                if (auto self = weak.lock())
                    self->deliver(caret, force, generation);
            },
            Qt::QueuedConnection);
    });
}

void CaretWatch::deliver(std::optional<CaretBox> caret, bool force, uint64_t generation)
{
    if (!caret || !wanted() || !(hooks_.hasViewers && hooks_.hasViewers()))
        return;
    {
        std::lock_guard guard(lock_);
        if (generation != generation_)
            return; // a newer evaluation speaks
        if (!force && lastCaret_ && similar(*lastCaret_, *caret))
            return;
        lastCaret_ = caret;
    }
    const auto display = hooks_.capturedDisplayBounds ? hooks_.capturedDisplayBounds() : std::nullopt;
    const auto message = display ? caretMessage(*caret, *display) : std::nullopt;
    if (!message)
        return;
    if (hooks_.link.enqueueControl)
        hooks_.link.enqueueControl(*message);
    const double now = hooks_.uptime();
    bool logLine = false;
    {
        std::lock_guard guard(lock_);
        if (now - lastLineAt_ >= 1.0) {
            lastLineAt_ = now;
            logLine = true;
        }
    }
    if (logLine) {
        char text[96];
        std::snprintf(text, sizeof text, "caret: sent (%.3f,%.3f) h=%.3f", (*message)["x"].get<double>(),
            (*message)["y"].get<double>(), (*message)["h"].get<double>());
        hooks_.link.plog(text);
    }
}

std::optional<nlohmann::json> CaretWatch::caretMessage(
    const CaretBox& caret, const platform::CaptureRect& display)
{
    if (!(display.width > 0 && display.height > 0))
        return std::nullopt;
    const double midY = caret.y + caret.height / 2;
    if (caret.x < display.x || caret.x >= display.x + display.width || midY < display.y
        || midY >= display.y + display.height)
        return std::nullopt;
    const double x = (caret.x - display.x) / display.width;
    const double y = (caret.y - display.y) / display.height;
    const double h = std::min(1 - y, caret.height / display.height);
    return nlohmann::json { { "t", "caret" }, { "x", x }, { "y", y }, { "h", h } };
}

bool CaretWatch::similar(const CaretBox& a, const CaretBox& b)
{
    return std::abs(a.x - b.x) < 4 && std::abs(a.y - b.y) < 4 && std::abs(a.width - b.width) < 4
        && std::abs(a.height - b.height) < 4;
}

} // namespace kovra
