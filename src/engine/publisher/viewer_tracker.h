// Who watches on a leg and across the host's legs: the viewer filter, the per-leg viewer counts
// every leg records into one process-wide table, the short-lived marks of participants being
// removed, the count of distinct viewing devices that stay, and the leg's viewers whose picture
// is hidden.
#pragma once

#include "engine/publisher/publisher_leg.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kovra {

class HostLease;
class LegRoster;
class MacSeatRegistry;

/// The viewer count each leg last recorded. Thread-safe; the process uses shared().
class LegViewerCounts {
public:
    static LegViewerCounts& shared();
    void record(const void* leg, int count);
    void forget(const void* leg);
    int sum() const;
    /// The sum, never less than `live` (a leg that has viewers but has not recorded them yet).
    int atLeast(int live) const;

private:
    mutable std::mutex lock_;
    std::unordered_map<const void*, int> counts_;
};

/// Participants being removed, each mark living 15 seconds. Thread-safe; times are uptime seconds.
class DepartingMarks {
public:
    static constexpr double lifetime = 15.0;
    static DepartingMarks& shared();
    void mark(const std::string& identity, double now);
    void unmark(const std::string& identity);
    /// The live marks (identity → time of the mark); older ones are dropped first.
    std::map<std::string, double> snapshot(double now);

private:
    void pruneLocked(double now);
    std::mutex lock_;
    std::map<std::string, double> marks_;
};

class ViewerTracker {
public:
    struct Options {
        LegViewerCounts* counts = nullptr;
        DepartingMarks* departing = nullptr;
        LegRoster* roster = nullptr;
        MacSeatRegistry* seats = nullptr;
        HostLease* lease = nullptr;
        /// Whether the multi-device lease is on (default: the setting, read at each use).
        std::function<bool()> leaseEnabled;
        /// Uptime seconds (default: the monotonic clock).
        std::function<double()> clock;
    };

    /// A viewer is any identity that is not a host leg ("mac-host-…", "win-host-…").
    static bool isViewer(std::string_view identity);
    static std::vector<std::string> viewersOnly(const std::vector<std::string>& identities);
    /// Distinct viewing devices among `ids` without the departing ones, folded under the lease
    /// when it is on; the device key maps an identity to its device.
    static int distinctDevices(const std::vector<std::string>& ids, const std::set<std::string>& departing,
        bool leaseOn, const std::function<std::vector<std::string>(const std::vector<std::string>&)>& counted,
        const std::function<std::string(const std::string&)>& deviceKey);

    /// The identities that count when deciding a fit for `asker`: its own device's always, a
    /// device that never reported its idle time, and one idle under 300 s and not more than 5 s
    /// longer than the asker (`idleOf` answers a device's idle seconds now, none without a report).
    static std::vector<std::string> fitWatchers(const std::vector<std::string>& ids, const std::string& asker,
        const std::function<std::string(const std::string&)>& deviceKey,
        const std::function<std::optional<double>(const std::string&)>& idleOf);

    ViewerTracker(std::weak_ptr<PublisherLeg> leg, Options options);
    /// Forgets the leg's recorded count.
    ~ViewerTracker();
    ViewerTracker(const ViewerTracker&) = delete;
    ViewerTracker& operator=(const ViewerTracker&) = delete;

    /// The viewers in the leg's room now (participants without identity skipped).
    std::vector<std::string> viewerIDs() const;
    std::vector<std::string> viewerIdentities(const std::optional<std::string>& excluding) const;
    bool hasViewers() const;
    /// Viewers on every leg of the host, never less than this leg's live count.
    int viewersAcrossLegs() const;
    /// The sum of the recorded per-leg counts, without any live count.
    int recordedViewersAcrossLegs() const;
    /// Records this leg's count and reports it as the leg's congestion audience.
    void recordLegViewers(int count);
    /// Distinct viewing devices on all legs, not counting participants marked as departing; at
    /// least 1 under the lease, else the devices without those filters when the filters leave none.
    int viewingDevicesStaying() const;
    /// The same over the seats that still watch for a fit `asker` (`fitWatchers`), with the same
    /// fall-backs: a device whose person has been away does not hold the host's shape.
    int fitDevices(const std::string& asker) const;
    /// Why a queued fit build for `asker` should not run now (none: it runs), judged over the
    /// viewers of every leg: the asker must still be on one of them, and a Mac of another device
    /// that still watches (`fitWatchers`, counted under the lease when it is on) keeps the host's
    /// own screen shape.
    std::optional<std::string> queuedFitSkip(int64_t askSeq, int64_t latestSeq, const std::string& asker) const;

    void markDeparting(const std::string& identity);
    void unmarkDeparting(const std::string& identity);
    std::map<std::string, double> departingSnapshot() const;

    /// Viewers of this leg that said their picture is hidden.
    std::set<std::string> notWatching() const;
    void setNotWatching(const std::string& identity, bool hidden);
    /// Removes the identity; true when it was there.
    bool forgetNotWatching(const std::string& identity);
    /// Every change of the set (old, new); set once before use.
    std::function<void(const std::set<std::string>&, const std::set<std::string>&)> onHiddenChange;

    /// Another identity under which the leaver's device is still present (on any leg or in this
    /// room), the first in name order; none when it has none or the leaver's device cannot be told.
    std::optional<std::string> sameDeviceSeat(const std::string& leaver) const;
    /// The lease's folding of identities to one per viewing device, when it is on.
    std::vector<std::string> countedUnderLease(const std::vector<std::string>& ids) const;
    bool leaseOn() const;

private:
    std::string deviceKey(const std::string& identity) const;
    /// Every seat on all legs (room roster and recorded viewers) and the identities marked departing.
    std::pair<std::vector<std::string>, std::set<std::string>> seatsAndDeparting() const;
    /// Distinct devices among `seats`, not counting the departing ones (folded under the lease).
    int distinctStaying(const std::vector<std::string>& seats, const std::set<std::string>& departing) const;

    std::weak_ptr<PublisherLeg> leg_;
    Options o_;
    mutable std::mutex hiddenLock_;
    std::set<std::string> notWatching_;
};

} // namespace kovra
