#include "app/host/pin_guard.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <optional>

namespace kovra {
namespace {

std::optional<std::array<unsigned char, 4>> ipv4Of(const std::string& text)
{
    std::array<unsigned char, 4> v4 {};
    if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1)
        return v4;
    std::array<unsigned char, 16> v6 {};
    if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1)
        return std::nullopt;
    static constexpr unsigned char kMapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    if (!std::equal(std::begin(kMapped), std::end(kMapped), v6.begin()))
        return std::nullopt;
    std::copy(v6.begin() + 12, v6.end(), v4.begin());
    return v4;
}

} // namespace

std::string PinGuard::networkOf(const std::string& address)
{
    const std::string text = address.substr(0, address.find('%')); // an IPv6 zone names no network
    char out[64];
    if (const auto v4 = ipv4Of(text)) {
        std::snprintf(out, sizeof out, "v4 %u.%u.%u.0/24", (*v4)[0], (*v4)[1], (*v4)[2]);
        return out;
    }
    std::array<unsigned char, 16> v6 {};
    if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1)
        return address;
    std::snprintf(out, sizeof out, "v6 %02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", v6[0], v6[1], v6[2], v6[3],
        v6[4], v6[5], v6[6], v6[7]);
    return out;
}

int PinGuard::live(Times& times, Clock::time_point cutoff)
{
    while (!times.empty() && times.front() <= cutoff)
        times.pop_front();
    return int(times.size());
}

void PinGuard::forgetBefore(Clock::time_point cutoff)
{
    live(overall_, cutoff);
    // Only allowed tries make entries, so the maps never hold more than one window's worth.
    for (auto* map : { &perAddress_, &perNetwork_ })
        for (auto it = map->begin(); it != map->end();)
            it = live(it->second, cutoff) == 0 ? map->erase(it) : std::next(it);
}

PinGuard::Decision PinGuard::refuse(Verdict verdict, Clock::duration retryAfter)
{
    ++refused_;
    return { verdict, retryAfter };
}

PinGuard::Decision PinGuard::admit(const std::string& address, Clock::time_point now)
{
    if (pause_ != Clock::duration::zero() && now < pauseUntil_)
        return refuse(Verdict::pausing, pauseUntil_ - now);
    const Clock::time_point cutoff = now - limits_.window;
    forgetBefore(cutoff);
    const std::string ipv4 = [&] {
        const auto v4 = ipv4Of(address);
        if (!v4)
            return address;
        char text[16];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
        return std::string(text);
    }();
    const std::string network = networkOf(ipv4);
    const auto untilFree = [&](const Times& times) { return times.front() + limits_.window - now; };
    if (auto it = perAddress_.find(ipv4);
        it != perAddress_.end() && int(it->second.size()) >= limits_.perAddress)
        return refuse(Verdict::addressLimit, untilFree(it->second));
    if (auto it = perNetwork_.find(network);
        it != perNetwork_.end() && int(it->second.size()) >= limits_.perNetwork)
        return refuse(Verdict::networkLimit, untilFree(it->second));
    if (int(overall_.size()) >= limits_.overall) {
        // Many sources together: everyone waits, longer each time while the pressure lasts.
        const bool calm = pause_ == Clock::duration::zero() || now - pauseUntil_ >= limits_.calmAfter;
        pause_ = calm ? Clock::duration(limits_.firstPause)
                      : std::min<Clock::duration>(pause_ * 2, limits_.longestPause);
        pauseUntil_ = now + pause_;
        return refuse(Verdict::overallLimit, pause_);
    }
    perAddress_[ipv4].push_back(now);
    perNetwork_[network].push_back(now);
    overall_.push_back(now);
    ++allowed_;
    return {};
}

std::optional<PinGuard::Clock::duration> PinGuard::pauseLeft(Clock::time_point now) const
{
    if (pause_ == Clock::duration::zero() || now >= pauseUntil_)
        return std::nullopt;
    return pauseUntil_ - now;
}

void PinGuard::liftPause(Clock::time_point now)
{
    if (now < pauseUntil_)
        pauseUntil_ = now;
    overall_.clear();
}

bool PinGuard::noteWrong()
{
    if (++wrong_ < limits_.wrongBeforeNewPin)
        return false;
    wrong_ = 0;
    return true;
}

} // namespace kovra
