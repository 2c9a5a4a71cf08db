// Command-line switches of kovra-desktop: each runs one job (a self-test, a capture, a report)
// and ends the process with the job's status.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace kovra {

/// When a switch is looked for: before the application starts its services, or once it has
/// finished launching (before the host and background services start).
enum class LaunchPhase { early, afterLaunch };

/// Process statuses the shell itself gives; a job's own status passes through unchanged.
namespace LaunchExit {
inline constexpr int ok = 0;
inline constexpr int failed = 1;
/// Unknown option, a switch this build has no job for, or a missing value.
inline constexpr int usage = 2;
/// Returned by a job that keeps the application running (it ends the process itself later):
/// the launch work ends at once, the event loop goes on.
inline constexpr int keepRunning = -1;
} // namespace LaunchExit

/// Who a switch is for: a person using the app (listed first in --help), or a self-test or tool.
enum class LaunchAudience { tool, person };

/// A job gets every argument of the run (program name excluded) and returns the process status.
using LaunchJob = std::function<int(const QStringList& arguments)>;

/// A line a switch refuses as written: the window's title and headline, and the reason (as the
/// log line says it, in lower case).
struct LaunchRefusal {
    QString title;
    QString headline;
    QString reason;
};
/// Reads a switch's values before anything of the app runs; a refusal when they cannot work.
using LaunchCheck = std::function<std::optional<LaunchRefusal>(const QStringList& arguments)>;

struct LaunchSwitch {
    QString name; ///< matched as a whole argument, anywhere on the line
    LaunchPhase phase = LaunchPhase::afterLaunch;
    int order = 0; ///< lower runs first when several switches are given
    QString help; ///< one line for --help; the switch is listed only when it has a job
    LaunchJob job;
    bool needsGui = true; ///< false: runs without a display (plain core application)
    LaunchAudience audience = LaunchAudience::tool;
    /// A line refused here ends the run with LaunchExit::usage before any setting, file or
    /// service of the app is touched (said on standard error, and in a window where there is a
    /// screen).
    LaunchCheck check = {};
};

/// The switches and their order. The known switches have fixed slots (phase and order) owned
/// here; the part of the app that provides a job attaches it to its slot with `attach`.
class LaunchSwitches {
public:
    LaunchSwitches();

    /// Attaches a job to a known slot. Throws std::invalid_argument for an unknown name.
    void attach(const QString& name, LaunchJob job, const QString& help = {}, bool needsGui = true);
    /// Adds a switch that has no fixed slot. Throws std::invalid_argument for a duplicate name.
    void add(LaunchSwitch sw);
    /// Declares a "--" option that a later step reads itself (no job, no exit).
    void addOption(const QString& name, const QString& help, LaunchAudience audience = LaunchAudience::tool);

    /// The first switch of `phase`, by order, that appears as a whole argument and has a job.
    const LaunchSwitch* match(LaunchPhase phase, const QStringList& arguments) const;
    /// The first option argument that is neither a switch with a job nor a declared option; only
    /// meaningful when no switch matched (a matched job owns every argument).
    std::optional<QString> unknownOption(const QStringList& arguments) const;

    /// Any option argument ("-…" that is not a link) makes the run a command-line run: no tray or
    /// taskbar presence, no single-instance forwarding.
    static bool isCommandLineRun(const QStringList& arguments);
    /// A command-line run whose every option is one of the person's (--open, --devices and their
    /// values): it reaches the one running copy like a plain launch. Self-tests, tools and --help
    /// stay runs of their own.
    bool isPersonRun(const QStringList& arguments) const;
    /// The arguments with the short forms spelled out ("-h" becomes "--help").
    static QStringList expandShortForms(QStringList arguments);
    /// The argument after `name`, when there is one.
    static std::optional<QString> valueAfter(const QStringList& arguments, const QString& name);
    /// Prints "usage: <name> <value>" on standard error and returns LaunchExit::usage.
    static int usageError(const QString& name, const QString& valueName);

    /// Every switch (slots included), sorted by phase and order.
    std::vector<LaunchSwitch> all() const;
    /// The --help text: usage lines, the person's switches and options, then the self-tests and
    /// tools, then `footer` (where files live, which ports hosting opens).
    QString helpText(const QString& program, const QString& footer = {}) const;

private:
    std::vector<LaunchSwitch> switches_;
    struct Option {
        QString name;
        QString help;
        LaunchAudience audience;
    };
    std::vector<Option> options_;
};

} // namespace kovra
