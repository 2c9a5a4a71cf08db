// Seat keys (a device id and its room "kovra-" + id name the same Mac) and the register of open
// native seats, held weakly, with the short reservations of seats being opened. Main thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

/// A native seat that can take new credentials.
class AdoptableSeat {
public:
    virtual ~AdoptableSeat() = default;
    virtual bool hasStarted() const = 0;
    virtual bool hasStopped() const = 0;
};

namespace SeatIdentity {
/// The name with one leading "kovra-" removed.
std::string key(const std::string& name);
bool matches(const std::string& seat, const std::string& deviceId, const std::string& room);
bool same(const std::string& a, const std::string& b);
} // namespace SeatIdentity

class OpenSeats {
public:
    /// Reservations are timed on the monotonic clock, so a wall-clock step cannot block opening.
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kReservation { 8 };

    /// The process's register (main thread).
    static OpenSeats& shared();

    void registerSeat(const std::shared_ptr<AdoptableSeat>& seat, const std::string& name);
    bool hasAdoptableSeat(const std::string& name);
    bool isShowing(const std::string& name) const;
    /// The keys of every seat that lives and has not stopped (the native seats open now).
    std::set<std::string> openKeys() const;
    bool reserveOpen(const std::string& name, Clock::time_point now = Clock::now());

    /// Closes idle windows onto a device when another machine asks to open this one; the number
    /// closed. The viewer's idle closer installs itself when made (IdleSessionCloser::shared()).
    using Releaser = std::function<int(
        const std::string& deviceId, std::optional<double> macIdle, const std::string& asker)>;
    void setReleaser(Releaser releaser) { releaser_ = std::move(releaser); }
    /// The releaser's answer; 0 without one (no window here is watched).
    int releaseAbandoned(
        const std::string& deviceId, std::optional<double> macIdle, const std::string& asker);

private:
    std::map<std::string, std::vector<std::weak_ptr<AdoptableSeat>>> seats_;
    std::map<std::string, Clock::time_point> opening_;
    Releaser releaser_;
};

} // namespace kovra
