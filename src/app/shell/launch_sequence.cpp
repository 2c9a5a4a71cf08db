#include "app/shell/launch_sequence.h"

#include <algorithm>
#include <stdexcept>

namespace kovra {

LaunchSequence::LaunchSequence() = default;

const QStringList& LaunchSequence::anchors()
{
    // The order is fixed here: several parts depend on work of an earlier anchor (the quit
    // intent is cleared right after the launch line, the stall watch starts next, feedback keys
    // are set after the display heal and before the updater, the host lock after the updater).
    static const QStringList list {
        QString::fromLatin1(LaunchAnchor::notificationCenterResume),
        QString::fromLatin1(LaunchAnchor::launchSwitches),
        QString::fromLatin1(LaunchAnchor::permissionKit),
        QString::fromLatin1(LaunchAnchor::launchLine),
        QString::fromLatin1(LaunchAnchor::quitIntentClear),
        QString::fromLatin1(LaunchAnchor::stallWatch),
        QString::fromLatin1(LaunchAnchor::menuBarPanel),
        QString::fromLatin1(LaunchAnchor::fleetUpdateNudge),
        QString::fromLatin1(LaunchAnchor::plugInScreen),
        QString::fromLatin1(LaunchAnchor::idleSessionCloser),
        QString::fromLatin1(LaunchAnchor::roadDisplaysHeal),
        QString::fromLatin1(LaunchAnchor::feedbackKeys),
        QString::fromLatin1(LaunchAnchor::updater),
        QString::fromLatin1(LaunchAnchor::hostLock),
        QString::fromLatin1(LaunchAnchor::rosterWatch),
        QString::fromLatin1(LaunchAnchor::presence),
        QString::fromLatin1(LaunchAnchor::leaseColdOpen),
        QString::fromLatin1(LaunchAnchor::hostAutoStart),
        QString::fromLatin1(LaunchAnchor::presentViewer),
        QString::fromLatin1(LaunchAnchor::openLinks),
        QString::fromLatin1(LaunchAnchor::developerHooks),
    };
    return list;
}

void LaunchSequence::fill(const QString& anchor, const QString& stepName, LaunchStep step)
{
    const qsizetype rank = anchors().indexOf(anchor);
    if (rank < 0)
        throw std::invalid_argument("no launch anchor named " + anchor.toStdString());
    // Insert after the last entry whose anchor does not come later, so entries stay in anchor
    // order and, within one anchor, in the order they were added.
    auto it = std::find_if(
        entries_.begin(), entries_.end(), [&](const Entry& e) { return anchors().indexOf(e.anchor) > rank; });
    entries_.insert(it, Entry { anchor, stepName, std::move(step) });
}

std::optional<int> LaunchSequence::run()
{
    for (const auto& entry : entries_) {
        setCurrent(entry.anchor + QLatin1Char('/') + entry.name);
        if (auto status = entry.step())
            return status;
    }
    setCurrent(QStringLiteral("running"));
    return std::nullopt;
}

void LaunchSequence::setCurrent(const QString& step)
{
    std::lock_guard lock(currentMutex_);
    current_ = step;
}

QString LaunchSequence::currentStep() const
{
    std::lock_guard lock(currentMutex_);
    return current_;
}

QStringList LaunchSequence::plan() const
{
    QStringList names;
    for (const auto& entry : entries_)
        names << entry.anchor + QLatin1Char('/') + entry.name;
    return names;
}

} // namespace kovra
