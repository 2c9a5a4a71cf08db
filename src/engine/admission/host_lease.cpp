#include "engine/admission/host_lease.h"

#include "engine/admission/occupants.h"
#include "parlane/support/continuation.h"
#include "platform/defaults.h"

#include <algorithm>
#include <cmath>

namespace kovra {

bool HostLease::enabled()
{
    return platform::Defaults::standard().boolValue("multi_device_lease");
}

bool HostLease::backbone()
{
    return platform::Defaults::standard().boolValue("lease_backbone");
}

HostLease& HostLease::shared()
{
    static HostLease* lease = new HostLease();
    return *lease;
}

HostLease::Token HostLease::observeChanges(std::function<void()> onChange)
{
    auto observer = std::make_shared<std::function<void()>>(std::move(onChange));
    std::lock_guard guard(observersLock_);
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    observers_.push_back(observer);
    return observer;
}

void HostLease::postChanged()
{
    std::vector<std::weak_ptr<std::function<void()>>> observers;
    {
        std::lock_guard guard(observersLock_);
        observers = observers_;
    }
    // Later, on the main loop: the change is posted from inside packet handling, where a leg's
    // recount must not run. An observer whose token went in between is not called.
    parlane::Executor::main().post([observers = std::move(observers)] {
        for (const auto& weak : observers)
            if (auto observer = weak.lock())
                (*observer)();
    });
}

HostLease::State HostLease::state() const
{
    std::lock_guard guard(lock_);
    return s_;
}

void HostLease::noteAware(const std::string& seat)
{
    std::lock_guard guard(lock_);
    aware_.insert(seat);
}

bool HostLease::noteAwareFirst(const std::string& seat)
{
    std::lock_guard guard(lock_);
    return aware_.insert(seat).second;
}

void HostLease::forget(const std::string& seat)
{
    std::lock_guard guard(lock_);
    aware_.erase(seat);
}

std::set<std::string> HostLease::awareSeats() const
{
    std::lock_guard guard(lock_);
    return aware_;
}

void HostLease::forgetDevice(const std::string& device)
{
    std::lock_guard guard(lock_);
    lastSeq_.erase(device);
}

void HostLease::noteDid(const std::string& seat, const std::optional<std::string>& did)
{
    if (!did || did->empty())
        return;
    std::lock_guard guard(lock_);
    dids_[seat] = *did;
}

void HostLease::noteYielded(const std::string& device)
{
    std::lock_guard guard(lock_);
    yielded_.insert(device);
}

std::set<std::string> HostLease::yieldedDevices() const
{
    std::lock_guard guard(lock_);
    return yielded_;
}

std::string HostLease::lastRefusal() const
{
    std::lock_guard guard(lock_);
    return lastRefusal_;
}

std::vector<std::string> HostLease::counted(const std::vector<std::string>& seats,
    const std::function<std::string(const std::string&)>& deviceOf) const
{
    std::optional<std::string> holderDevice;
    std::set<std::string> aware;
    {
        std::lock_guard guard(lock_);
        holderDevice = s_.device;
        aware = aware_;
    }
    std::vector<std::string> result;
    for (const auto& seat : seats) {
        if (counts(seat, deviceOf(seat), holderDevice, aware))
            result.push_back(seat);
    }
    return result;
}

HostLease::InputVerdict HostLease::input(const std::string& device, const std::string& seat,
    const std::string& name, bool primary, std::optional<int64_t> gen, double at,
    const std::optional<std::string>& bestSeat)
{
    std::lock_guard guard(lock_);
    if (s_.device == device) {
        s_.holderLastInput = std::max(s_.holderLastInput, at);
        return InputVerdict::execute;
    }
    if (primary && (!gen || *gen >= s_.gen)) {
        ++s_.gen;
        s_.device = device;
        s_.seat = bestSeat.value_or(seat);
        s_.name = name;
        s_.grantedAt = at;
        s_.holderLastInput = at;
        return InputVerdict::transfer;
    }
    return InputVerdict::drop;
}

bool HostLease::claim(const std::string& device, const std::string& seat, const std::string& name,
    bool primary, int64_t seq, double ago, double receivedAt, const std::optional<std::string>& bestSeat)
{
    std::lock_guard guard(lock_);
    if (!primary) {
        lastRefusal_ = "not a person's seat";
        return false;
    }
    if (auto last = lastSeq_.find(device); last != lastSeq_.end() && last->second >= seq) {
        lastRefusal_ = "seq " + std::to_string(seq) + " not newer than " + std::to_string(last->second);
        return false;
    }
    lastSeq_[device] = seq;
    yielded_.erase(device);
    const double claimAt = receivedAt - (std::isnan(ago) || ago < 0 ? 0.0 : ago);
    if (s_.device == device) {
        if (!s_.seat || *s_.seat != seat) {
            ++s_.gen;
            s_.seat = seat;
            s_.grantedAt = std::max(s_.grantedAt, claimAt);
            s_.holderLastInput = std::max(s_.holderLastInput, claimAt);
            lastRefusal_.clear();
            return true;
        }
        lastRefusal_ = "this seat already holds it (gen " + std::to_string(s_.gen) + ")";
        return false;
    }
    if (s_.grantedAt >= claimAt) {
        lastRefusal_ = "older than the current grant";
        return false;
    }
    if (newestHandsWin_ && s_.holderLastInput >= claimAt) {
        lastRefusal_ = "older than the holder's latest input";
        return false;
    }
    lastRefusal_.clear();
    ++s_.gen;
    s_.device = device;
    s_.seat = bestSeat.value_or(seat);
    s_.name = name;
    s_.grantedAt = claimAt;
    s_.holderLastInput = claimAt;
    return true;
}

bool HostLease::hostGrant(
    const std::string& device, const std::string& seat, const std::string& name, int64_t ifGen, double at)
{
    std::lock_guard guard(lock_);
    if (s_.gen != ifGen || s_.device)
        return false;
    ++s_.gen;
    s_.device = device;
    s_.seat = seat;
    s_.name = name;
    s_.grantedAt = at;
    s_.holderLastInput = at;
    return true;
}

bool HostLease::leave(const std::string& seat)
{
    std::lock_guard guard(lock_);
    if (s_.seat != seat)
        return false;
    ++s_.gen;
    s_.device.reset();
    s_.seat.reset();
    s_.name.clear();
    s_.holderLastInput = -std::numeric_limits<double>::infinity();
    return true;
}

std::string HostLease::stateJSON() const
{
    State copy;
    {
        std::lock_guard guard(lock_);
        copy = s_;
    }
    if (!copy.seat || !copy.device)
        return "{\"t\":\"lease\",\"gen\":" + std::to_string(copy.gen) + ",\"dev\":null}";
    std::optional<std::string> did;
    {
        std::lock_guard guard(lock_);
        if (auto it = dids_.find(*copy.seat); it != dids_.end())
            did = it->second;
    }
    std::string out = "{\"t\":\"lease\",\"gen\":" + std::to_string(copy.gen)
        + ",\"dev\":" + Occupants::jsonStr(*copy.device) + ",\"name\":" + Occupants::jsonStr(copy.name)
        + ",\"seat\":" + Occupants::jsonStr(*copy.seat);
    if (did)
        out += ",\"did\":" + Occupants::jsonStr(*did);
    return out + "}";
}

bool HostLease::counts(const std::string& seat, const std::string& device,
    const std::optional<std::string>& holderDevice, const std::set<std::string>& aware)
{
    return !aware.contains(seat) || (holderDevice && *holderDevice == device);
}

std::optional<std::pair<std::string, std::string>> HostLease::loneSeatGrant(
    const std::vector<Visible>& visible)
{
    std::set<std::string> devices;
    for (const auto& v : visible) {
        if (v.primary)
            devices.insert(v.device);
    }
    if (devices.size() != 1)
        return std::nullopt;
    const std::string& device = *devices.begin();
    std::optional<std::string> first;
    for (const auto& v : visible) {
        if (v.primary && v.device == device && (!first || v.seat < *first))
            first = v.seat;
    }
    return std::make_pair(device, *first);
}

std::optional<int64_t> HostLease::number(std::string_view name, const QByteArray& data)
{
    if (data.size() >= 4096)
        return std::nullopt;
    const QByteArray needle = "\"" + QByteArray(name.data(), static_cast<qsizetype>(name.size())) + "\":";
    qsizetype at = data.indexOf(needle);
    if (at < 0)
        return std::nullopt;
    at += needle.size();
    while (at < data.size() && data[at] == ' ')
        ++at;
    if (at >= data.size())
        return std::nullopt;
    int64_t value = 0;
    int digits = 0;
    while (at < data.size() && data[at] >= '0' && data[at] <= '9') {
        value = value * 10 + (data[at] - '0');
        if (value > 1'000'000'000)
            return std::nullopt;
        ++digits;
        ++at;
    }
    return digits > 0 ? std::optional<int64_t>(value) : std::nullopt;
}

std::uint64_t LeaseDropCount::add(const std::string& key)
{
    std::lock_guard guard(lock_);
    return ++n_[key];
}

} // namespace kovra
