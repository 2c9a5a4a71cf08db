// The work kovra-desktop does when it quits: named anchors in a fixed order, each step with a
// time bound, so one stuck step cannot hold the quit.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace kovra {

/// Called by a step when its work is done; any thread, at most once counts, late calls are
/// ignored.
using QuitDone = std::function<void()>;
using QuitStep = std::function<void(QuitDone done)>;

/// Anchor names, in quit order.
namespace QuitAnchor {
inline constexpr const char* stallLedger = "stall-ledger";
inline constexpr const char* notificationHush = "notification-hush";
inline constexpr const char* quitIntent = "quit-intent";
inline constexpr const char* usageJournal = "usage-journal";
inline constexpr const char* keyTap = "key-tap";
inline constexpr const char* tarnwellLeave = "tarnwell-leave";
inline constexpr const char* hostLeave = "host-leave";
inline constexpr const char* displaysRestore = "displays-restore";
inline constexpr const char* mediaServer = "media-server";
inline constexpr const char* updateInstall = "update-install";
} // namespace QuitAnchor

struct QuitStepOutcome {
    QString name; ///< "anchor/step"
    bool finished = false; ///< false: the bound ran out first
    std::chrono::milliseconds took { 0 };
};

/// Asks before a person's quit (menu, tray): a gate returns a reason to refuse (the host lock
/// is on), or nothing. Signals from the system are not asked. Main thread only.
class QuitGate {
public:
    using Check = std::function<std::optional<QString>()>;
    void add(Check check) { checks_.push_back(std::move(check)); }
    /// The first refusal, in the order the gates were added.
    std::optional<QString> refusal() const;

private:
    std::vector<Check> checks_;
};

/// Main thread only (a step's `done` may come from any thread).
class QuitSequence : public QObject {
    Q_OBJECT
public:
    using LogSink = std::function<void(const QString& line)>;

    explicit QuitSequence(LogSink log, QObject* parent = nullptr);

    static const QStringList& anchors();

    /// Adds a step at an anchor, waited for at most `bound`. Throws std::invalid_argument for
    /// an unknown anchor.
    void fill(const QString& anchor, const QString& stepName, std::chrono::milliseconds bound, QuitStep step);

    /// Runs every step once, in order, each waited for with a local event loop up to its bound.
    /// A second call does nothing and returns an empty list.
    std::vector<QuitStepOutcome> run();

    QStringList plan() const;

private:
    struct Entry {
        QString anchor;
        QString name;
        std::chrono::milliseconds bound;
        QuitStep step;
    };
    QuitStepOutcome runOne(const Entry& entry);

    LogSink log_;
    std::vector<Entry> entries_;
    bool ran_ = false;
};

} // namespace kovra
