// Closes session windows that nobody uses: counts the time since the last input in each watched
// window, shows a countdown in its title for the last 30 seconds and closes it when the limit runs
// out. It also closes windows on request of another program (a session-bus notice) and releases an
// idle window onto a device that asks to open this machine. Every close it causes carries a
// reason, handed on with every other close of a watched window. Main thread only.
#pragma once

#include "platform/defaults.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

class QTimer;

namespace kovra {
namespace platform {
class DistributedNotificationListener;
}

class IdleSessionCloser : public QObject {
    Q_OBJECT
public:
    static constexpr const char* closeRequestName = "com.ostrel.kovradesktop.closeSession";

    struct Dependencies {
        platform::Defaults defaults = platform::Defaults::standard();
        /// Steady seconds (never steps with the wall clock).
        std::function<double()> now;
        std::function<void(const std::string&)> log;
        /// A watched window closed: its device key and the closer's reason (none: by hand).
        std::function<void(const std::string& deviceKey, const std::optional<std::string>& reason)> closed;
        /// Runs `work` after `seconds` on the main thread.
        std::function<void(double seconds, std::function<void()> work)> after;
        /// Whether the 5-second timer runs (tests tick by hand).
        bool timer = true;
    };

    static IdleSessionCloser& shared();
    explicit IdleSessionCloser(Dependencies deps, QObject* parent = nullptr);
    ~IdleSessionCloser() override;

    /// Starts watching a session window (a second call for it does nothing).
    void watch(QWidget* window, const std::string& deviceId, const std::string& name);
    /// Input was seen in the window, or in a view inside it (also keys the system key tap took away).
    void touch(QWidget* window);
    /// Limit in minutes, read afresh: the device's override, else the general limit.
    int limit(const std::string& deviceKey) const;
    /// Closes every watched window onto this room or device id; how many it asked to close.
    int closeSessions(const std::string& onto, const std::string& reason);
    /// Closes windows onto `deviceId` idle for 300 s while this machine is idle as long.
    int releaseAbandoned(
        const std::string& deviceId, std::optional<double> macIdle, const std::string& asker);
    /// A close request's target as received (none: absent or not a text).
    void handleCloseRequest(const std::optional<std::string>& object);
    /// Installs the session-bus listener once.
    void startListening();
    /// The 5-second check.
    void tick();

    bool armed() const { return armed_; }
    std::size_t watchedCount() const { return watched_.size(); }
    /// Device keys of the watched windows still open.
    std::set<std::string> watchedKeys() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Watched {
        QPointer<QWidget> window;
        std::string deviceKey;
        std::string name;
        double lastInput = 0;
        bool warned = false;
        std::optional<std::string> closeReason;
        QString baseTitle;
    };

    void arm();
    void disarm();
    void closed(QObject* window);
    void closeWindow(QWidget* window);
    void restoreTitle(Watched& w);
    Watched* find(QObject* window);

    Dependencies deps_;
    std::map<QObject*, Watched> watched_;
    bool armed_ = false;
    QTimer* timer_ = nullptr;
    std::unique_ptr<platform::DistributedNotificationListener> listener_;
};

} // namespace kovra
