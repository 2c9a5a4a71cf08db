#include "engine/publisher/viewer_tracker.h"

#include "engine/admission/host_lease.h"
#include "engine/admission/leg_roster.h"
#include "engine/admission/mac_seat_registry.h"
#include "engine/admission/occupants.h"
#include "engine/admission/session_admission.h"
#include "engine/displays/fit_ask_policy.h"
#include "parlane/core/room.h"
#include "parlane/participant/remote_participant.h"

#include <algorithm>

namespace kovra {

// ---- Per-leg counts ----

LegViewerCounts& LegViewerCounts::shared()
{
    static LegViewerCounts* counts = new LegViewerCounts();
    return *counts;
}

void LegViewerCounts::record(const void* leg, int count)
{
    std::lock_guard guard(lock_);
    counts_[leg] = count;
}

void LegViewerCounts::forget(const void* leg)
{
    std::lock_guard guard(lock_);
    counts_.erase(leg);
}

int LegViewerCounts::sum() const
{
    std::lock_guard guard(lock_);
    int total = 0;
    for (const auto& [leg, count] : counts_)
        total += count;
    return total;
}

int LegViewerCounts::atLeast(int live) const
{
    return std::max(sum(), live);
}

// ---- Departing marks ----

DepartingMarks& DepartingMarks::shared()
{
    static DepartingMarks* marks = new DepartingMarks();
    return *marks;
}

void DepartingMarks::pruneLocked(double now)
{
    std::erase_if(marks_, [now](const auto& entry) { return now - entry.second >= lifetime; });
}

void DepartingMarks::mark(const std::string& identity, double now)
{
    std::lock_guard guard(lock_);
    pruneLocked(now);
    marks_[identity] = now;
}

void DepartingMarks::unmark(const std::string& identity)
{
    std::lock_guard guard(lock_);
    marks_.erase(identity);
}

std::map<std::string, double> DepartingMarks::snapshot(double now)
{
    std::lock_guard guard(lock_);
    pruneLocked(now);
    return marks_;
}

// ---- The tracker ----

bool ViewerTracker::isViewer(std::string_view identity)
{
    return !SessionAdmission::isHostLeg(identity);
}

std::vector<std::string> ViewerTracker::viewersOnly(const std::vector<std::string>& identities)
{
    std::vector<std::string> viewers;
    for (const auto& identity : identities) {
        if (!identity.empty() && isViewer(identity))
            viewers.push_back(identity);
    }
    return viewers;
}

int ViewerTracker::distinctDevices(const std::vector<std::string>& ids,
    const std::set<std::string>& departing, bool leaseOn,
    const std::function<std::vector<std::string>(const std::vector<std::string>&)>& counted,
    const std::function<std::string(const std::string&)>& deviceKey)
{
    std::vector<std::string> staying;
    for (const auto& id : ids) {
        if (!departing.contains(id))
            staying.push_back(id);
    }
    if (leaseOn && counted)
        staying = counted(staying);
    std::set<std::string> devices;
    for (const auto& id : staying)
        devices.insert(deviceKey(id));
    return static_cast<int>(devices.size());
}

ViewerTracker::ViewerTracker(std::weak_ptr<PublisherLeg> leg, Options options)
    : leg_(std::move(leg))
    , o_(std::move(options))
{
    if (!o_.counts)
        o_.counts = &LegViewerCounts::shared();
    if (!o_.departing)
        o_.departing = &DepartingMarks::shared();
    if (!o_.roster)
        o_.roster = &LegRoster::shared();
    if (!o_.seats)
        o_.seats = &MacSeatRegistry::shared();
    if (!o_.lease)
        o_.lease = &HostLease::shared();
    if (!o_.clock)
        o_.clock = [] { return uptimeNow(); };
}

ViewerTracker::~ViewerTracker()
{
    o_.counts->forget(this);
}

std::vector<std::string> ViewerTracker::viewerIdentities(const std::optional<std::string>& excluding) const
{
    std::vector<std::string> identities;
    auto leg = leg_.lock();
    auto room = leg ? leg->legRoom() : nullptr;
    if (!room)
        return identities;
    for (const auto& [identity, participant] : room->remoteParticipants()) {
        const std::string& id = identity.stringValue();
        if (id.empty() || (excluding && id == *excluding))
            continue;
        identities.push_back(id);
    }
    return viewersOnly(identities);
}

std::vector<std::string> ViewerTracker::viewerIDs() const
{
    return viewerIdentities(std::nullopt);
}

bool ViewerTracker::hasViewers() const
{
    return !viewerIDs().empty();
}

int ViewerTracker::viewersAcrossLegs() const
{
    return o_.counts->atLeast(static_cast<int>(viewerIDs().size()));
}

int ViewerTracker::recordedViewersAcrossLegs() const
{
    return o_.counts->sum();
}

void ViewerTracker::recordLegViewers(int count)
{
    o_.counts->record(this, count);
    if (auto leg = leg_.lock())
        leg->reportCongestion(count);
}

bool ViewerTracker::leaseOn() const
{
    return o_.leaseEnabled ? o_.leaseEnabled() : HostLease::enabled();
}

std::string ViewerTracker::deviceKey(const std::string& identity) const
{
    return SessionAdmission::viewingDeviceKey(identity, *o_.seats);
}

std::vector<std::string> ViewerTracker::countedUnderLease(const std::vector<std::string>& ids) const
{
    if (!leaseOn())
        return ids;
    return o_.lease->counted(ids, [this](const std::string& id) { return deviceKey(id); });
}

std::optional<std::string> ViewerTracker::sameDeviceSeat(const std::string& leaver) const
{
    std::vector<std::string> others;
    for (const auto& viewer : o_.roster->everyone())
        others.push_back(viewer.id);
    for (const auto& id : viewerIdentities(leaver))
        others.push_back(id);
    return FitAskPolicy::sameDeviceSeat(
        leaver, std::move(others), [this](const std::string& id) { return deviceKey(id); });
}

std::vector<std::string> ViewerTracker::fitWatchers(const std::vector<std::string>& ids,
    const std::string& asker, const std::function<std::string(const std::string&)>& deviceKey,
    const std::function<std::optional<double>(const std::string&)>& idleOf)
{
    const std::string askerKey = deviceKey(asker);
    const auto askerIdle = idleOf(askerKey);
    std::vector<std::string> out;
    for (const auto& id : ids) {
        const std::string key = deviceKey(id);
        if (key == askerKey || !SeatPresence::standsAside(idleOf(key), askerIdle))
            out.push_back(id);
    }
    return out;
}

std::pair<std::vector<std::string>, std::set<std::string>> ViewerTracker::seatsAndDeparting() const
{
    std::set<std::string> departing;
    for (const auto& [identity, at] : departingSnapshot())
        departing.insert(identity);
    std::vector<std::string> ids;
    for (const auto& viewer : o_.roster->everyone())
        ids.push_back(viewer.id);
    for (const auto& id : viewerIDs())
        ids.push_back(id);
    return { std::move(ids), std::move(departing) };
}

int ViewerTracker::distinctStaying(
    const std::vector<std::string>& seats, const std::set<std::string>& departing) const
{
    return distinctDevices(
        seats, departing, leaseOn(),
        [this](const std::vector<std::string>& ids) { return countedUnderLease(ids); },
        [this](const std::string& id) { return deviceKey(id); });
}

int ViewerTracker::fitDevices(const std::string& asker) const
{
    const auto [ids, departing] = seatsAndDeparting();
    const double now = o_.clock();
    const auto watching = fitWatchers(
        ids, asker, [this](const std::string& id) { return deviceKey(id); },
        [now](const std::string& device) { return SeatPresence::idle(device, now); });
    const int staying = distinctStaying(watching, departing);
    if (staying > 0)
        return staying;
    return viewingDevicesStaying();
}

std::optional<std::string> ViewerTracker::queuedFitSkip(
    int64_t askSeq, int64_t latestSeq, const std::string& asker) const
{
    const auto everyone = seatsAndDeparting().first;
    const bool present
        = !asker.empty() && std::find(everyone.begin(), everyone.end(), asker) != everyone.end();
    const double now = o_.clock();
    const auto keyOf = [this](const std::string& id) { return deviceKey(id); };
    const auto watching = fitWatchers(countedUnderLease(viewersOnly(everyone)), asker, keyOf,
        [now](const std::string& device) { return SeatPresence::idle(device, now); });
    return FitAskPolicy::skipQueuedBuild(askSeq, latestSeq, present, fitDevices(asker),
        FitAskPolicy::otherMacViewerPresent(watching, asker, keyOf));
}

int ViewerTracker::viewingDevicesStaying() const
{
    const auto [ids, departing] = seatsAndDeparting();
    const bool lease = leaseOn();
    const int staying = distinctStaying(ids, departing);
    if (staying > 0)
        return staying;
    if (lease)
        return 1;
    const int devices
        = distinctDevices(ids, {}, false, {}, [this](const std::string& id) { return deviceKey(id); });
    return devices > 0 ? devices : viewersAcrossLegs();
}

void ViewerTracker::markDeparting(const std::string& identity)
{
    o_.departing->mark(identity, o_.clock());
}

void ViewerTracker::unmarkDeparting(const std::string& identity)
{
    o_.departing->unmark(identity);
}

std::map<std::string, double> ViewerTracker::departingSnapshot() const
{
    return o_.departing->snapshot(o_.clock());
}

std::set<std::string> ViewerTracker::notWatching() const
{
    std::lock_guard guard(hiddenLock_);
    return notWatching_;
}

void ViewerTracker::setNotWatching(const std::string& identity, bool hidden)
{
    std::set<std::string> before;
    std::set<std::string> after;
    {
        std::lock_guard guard(hiddenLock_);
        before = notWatching_;
        if (hidden)
            notWatching_.insert(identity);
        else
            notWatching_.erase(identity);
        after = notWatching_;
    }
    if (before != after && onHiddenChange)
        onHiddenChange(before, after);
}

bool ViewerTracker::forgetNotWatching(const std::string& identity)
{
    const bool had = notWatching().contains(identity);
    if (had)
        setNotWatching(identity, false);
    return had;
}

} // namespace kovra
