// The multi-device lease: with it on, exactly one of a person's viewing devices owns the host
// screen. One per process, shared by every leg. Seats are participant identities, devices their
// viewing device keys; times are monotonic uptime seconds.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <limits>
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

/// Thread-safe: one lock, held only for each operation's own reads and writes.
class HostLease {
public:
    struct State {
        int64_t gen = 0;
        std::optional<std::string> device;
        std::optional<std::string> seat;
        std::string name;
        double grantedAt = -std::numeric_limits<double>::infinity();
        double holderLastInput = -std::numeric_limits<double>::infinity();
        bool operator==(const State&) const = default;
    };
    enum class InputVerdict { execute, transfer, drop };

    /// The notification posted whenever the lease moves.
    static constexpr std::string_view changed = "KovraHostLeaseChanged";
    static constexpr double loneSeatSettle = 5.0;
    /// The settings "multi_device_lease" and "lease_backbone" (false when absent), read at each call.
    static bool enabled();
    static bool backbone();
    static HostLease& shared();

    /// Told whenever the lease moves and when a seat first becomes lease-aware (every leg then
    /// counts its watchers and decides its codec again). Observers run later, on the main loop;
    /// dropping the token stops them.
    using Token = std::shared_ptr<void>;
    [[nodiscard]] Token observeChanges(std::function<void()> onChange);
    /// Queues one call of every live observer on the main loop.
    void postChanged();

    State state() const;
    void noteAware(const std::string& seat);
    /// Adds the seat; true when it was not aware before.
    bool noteAwareFirst(const std::string& seat);
    void forget(const std::string& seat);
    std::set<std::string> awareSeats() const;
    void forgetDevice(const std::string& device);
    void noteDid(const std::string& seat, const std::optional<std::string>& did);
    void noteYielded(const std::string& device);
    std::set<std::string> yieldedDevices() const;
    std::string lastRefusal() const;

    /// The seats that count as present viewers: every seat never lease-aware, and aware seats
    /// only while their device holds the lease.
    std::vector<std::string> counted(const std::vector<std::string>& seats,
        const std::function<std::string(const std::string&)>& deviceOf) const;
    /// The verdict for one input packet of a seat.
    InputVerdict input(const std::string& device, const std::string& seat, const std::string& name,
        bool primary, std::optional<int64_t> gen, double at, const std::optional<std::string>& bestSeat);
    /// An explicit claim; true when the lease moved (or moved to another seat of its device).
    bool claim(const std::string& device, const std::string& seat, const std::string& name, bool primary,
        int64_t seq, double ago, double receivedAt, const std::optional<std::string>& bestSeat);
    /// Grants a free lease while the generation is still `ifGen`.
    bool hostGrant(const std::string& device, const std::string& seat, const std::string& name, int64_t ifGen,
        double at);
    /// Frees the lease when `seat` holds it.
    bool leave(const std::string& seat);
    /// {"t":"lease","gen":…,"dev":…,"name":…,"seat":…[,"did":…]} or {"t":"lease","gen":…,"dev":null}.
    std::string stateJSON() const;

    static bool counts(const std::string& seat, const std::string& device,
        const std::optional<std::string>& holderDevice, const std::set<std::string>& aware);
    struct Visible {
        std::string seat;
        std::string device;
        bool primary = false;
    };
    /// The one device (and its first seat) to grant a free lease to; none unless exactly one
    /// device has primary seats.
    static std::optional<std::pair<std::string, std::string>> loneSeatGrant(
        const std::vector<Visible>& visible);
    /// A small non-negative integer after "\"name\":" in the raw bytes (packets under 4,096 bytes).
    static std::optional<int64_t> number(std::string_view name, const QByteArray& data);
    static std::optional<int64_t> generation(const QByteArray& data) { return number("g", data); }

private:
    mutable std::mutex lock_;
    std::set<std::string> aware_;
    State s_;
    std::unordered_map<std::string, int64_t> lastSeq_;
    std::unordered_map<std::string, std::string> dids_;
    std::string lastRefusal_;
    bool newestHandsWin_ = true;
    std::set<std::string> yielded_;
    std::mutex observersLock_;
    std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

/// Per leg: counts dropped packets per key so drops are logged sparingly. Thread-safe.
class LeaseDropCount {
public:
    std::uint64_t add(const std::string& key);

private:
    std::mutex lock_;
    std::unordered_map<std::string, std::uint64_t> n_;
};

} // namespace kovra
