#include "app/host/open_seats.h"

#include <algorithm>

namespace kovra {

std::string SeatIdentity::key(const std::string& name)
{
    static const std::string prefix = "kovra-";
    return name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name;
}

bool SeatIdentity::matches(const std::string& seat, const std::string& deviceId, const std::string& room)
{
    if (key(seat).empty() || deviceId.empty())
        return false;
    if (seat == deviceId || seat == room)
        return true;
    return key(seat) == key(deviceId);
}

bool SeatIdentity::same(const std::string& a, const std::string& b)
{
    return !key(a).empty() && key(a) == key(b);
}

OpenSeats& OpenSeats::shared()
{
    static OpenSeats seats;
    return seats;
}

int OpenSeats::releaseAbandoned(
    const std::string& deviceId, std::optional<double> macIdle, const std::string& asker)
{
    return releaser_ ? releaser_(deviceId, macIdle, asker) : 0;
}

void OpenSeats::registerSeat(const std::shared_ptr<AdoptableSeat>& seat, const std::string& name)
{
    const std::string key = SeatIdentity::key(name);
    if (key.empty() || !seat)
        return;
    auto& list = seats_[key];
    std::erase_if(list, [&](const std::weak_ptr<AdoptableSeat>& box) {
        auto held = box.lock();
        return !held || held == seat;
    });
    list.push_back(seat);
    opening_.erase(key);
}

bool OpenSeats::hasAdoptableSeat(const std::string& name)
{
    const std::string key = SeatIdentity::key(name);
    auto it = seats_.find(key);
    if (it == seats_.end())
        return false;
    std::erase_if(it->second, [](const std::weak_ptr<AdoptableSeat>& box) { return box.expired(); });
    if (it->second.empty()) {
        seats_.erase(it);
        return false;
    }
    return std::any_of(it->second.begin(), it->second.end(), [](const std::weak_ptr<AdoptableSeat>& box) {
        auto seat = box.lock();
        return seat && !seat->hasStopped();
    });
}

bool OpenSeats::isShowing(const std::string& name) const
{
    const std::string key = SeatIdentity::key(name);
    if (key.empty())
        return false;
    auto it = seats_.find(key);
    if (it == seats_.end())
        return false;
    return std::any_of(it->second.begin(), it->second.end(), [](const std::weak_ptr<AdoptableSeat>& box) {
        auto seat = box.lock();
        return seat && seat->hasStarted() && !seat->hasStopped();
    });
}

std::set<std::string> OpenSeats::openKeys() const
{
    std::set<std::string> keys;
    for (const auto& [key, list] : seats_)
        if (std::any_of(list.begin(), list.end(), [](const std::weak_ptr<AdoptableSeat>& box) {
                auto seat = box.lock();
                return seat && !seat->hasStopped();
            }))
            keys.insert(key);
    return keys;
}

bool OpenSeats::reserveOpen(const std::string& name, Clock::time_point now)
{
    const std::string key = SeatIdentity::key(name);
    auto it = opening_.find(key);
    if (it != opening_.end() && now - it->second < kReservation)
        return false;
    opening_[key] = now;
    return true;
}

} // namespace kovra
