#include "app/viewer/connect/network_change_signal.h"

#include "app/shell/diag_log.h"

#include <QTimer>

#include <charconv>

namespace kovra {
namespace {

std::vector<std::string> splitDropping(const std::string& text, char separator)
{
    std::vector<std::string> out;
    std::string piece;
    for (char c : text + separator) {
        if (c == separator) {
            if (!piece.empty())
                out.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    return out;
}

std::set<std::string>& handPickedDevices()
{
    static std::set<std::string> devices;
    return devices;
}

std::unique_ptr<QTimer> oneShot(std::chrono::milliseconds delay, std::function<void()> work)
{
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, std::move(work));
    timer->start(delay);
    return timer;
}

} // namespace

std::string NetworkChangeSignal::Key::summary() const
{
    if (!usable)
        return "no usable network";
    std::string names, via;
    for (const auto& i : interfaces)
        names += (names.empty() ? "" : "+") + i;
    for (const auto& g : gateways)
        via += (via.empty() ? "" : ",") + g;
    return names + " via " + (via.empty() ? std::string("no gateway") : via);
}

NetworkChangeSignal& NetworkChangeSignal::shared()
{
    static NetworkChangeSignal* signal = new NetworkChangeSignal(platform::createLinuxPathMonitor(),
        platform::createMeteredNetwork(), viewer::NotificationCenter::shared());
    return *signal;
}

NetworkChangeSignal::NetworkChangeSignal(std::unique_ptr<platform::PathMonitor> monitor,
    std::unique_ptr<platform::MeteredNetwork> metered, viewer::NotificationCenter& center,
    std::chrono::milliseconds settle)
    : log([](const std::string& line) { DiagLog::shared().log(line); })
    , monitor_(std::move(monitor))
    , meteredSource_(std::move(metered))
    , center_(center)
    , settleDelay_(settle)
{
}

NetworkChangeSignal::~NetworkChangeSignal()
{
    if (monitor_)
        monitor_->cancel();
}

void NetworkChangeSignal::start()
{
    if (started_ || !monitor_)
        return;
    started_ = true;
    monitor_->start([this](const platform::NetworkPath& path) { observe(path); });
}

void NetworkChangeSignal::observe(const platform::NetworkPath& path)
{
    Key key;
    key.usable = path.status == platform::PathStatus::satisfied;
    for (const auto& i : path.availableInterfaces)
        key.interfaces.push_back(i.name);
    key.gateways = path.gateways;
    if (key.usable) {
        const bool expensive = meteredSource_ && meteredSource_->metered();
        const bool cellular = path.usesInterfaceType(platform::NetworkInterfaceType::cellular);
        observeMetered(MeteredBudget::isMetered(expensive, cellular, key.gateways), key.summary());
    }
    if (!announced_) {
        announced_ = key;
        return;
    }
    pending_ = oneShot(settleDelay_, [this, key] { settle(key); });
    center_.post(pathSeen, std::nullopt, nlohmann::json { { "summary", key.summary() } });
}

void NetworkChangeSignal::settle(Key key)
{
    if (!key.usable) {
        announced_ = key;
        return;
    }
    if (announced_ && announced_->usable && announced_->interfaces == key.interfaces
        && announced_->gateways == key.gateways)
        return;
    const std::string was = announced_ ? announced_->summary() : std::string("no usable network");
    announced_ = key;
    if (log)
        log("network: settled on " + key.summary() + " (was " + was
            + ") — waking any seat that is waiting to reconnect");
    center_.post(changed, std::nullopt, nlohmann::json { { "summary", key.summary() } });
}

void NetworkChangeSignal::observeMetered(bool metered, const std::string& summary)
{
    meteredPending_.reset();
    if (!meteredSettled_) {
        settleMetered(metered, summary);
        return;
    }
    meteredPending_ = oneShot(settleDelay_, [this, metered, summary] { settleMetered(metered, summary); });
}

void NetworkChangeSignal::settleMetered(bool metered, const std::string& summary)
{
    const bool first = !meteredSettled_;
    if (!first && metered == *meteredSettled_)
        return;
    meteredSettled_ = metered;
    if (log)
        log(std::string("metered: ") + (metered ? "on" : "off") + " (" + summary + ")"
            + (first ? ", first reading" : "") + " — session windows ask for "
            + (metered ? "10 Mbps unless a ceiling was picked by hand" : "their own ceiling again"));
    metered_ = metered;
    if (!first || metered)
        center_.post(meteredChanged);
}

namespace MeteredBudget {

bool isMetered(bool expensive, bool cellular, const std::vector<std::string>& gateways)
{
    if (expensive || cellular)
        return true;
    for (const auto& g : gateways)
        if (isIPhoneHotspotGateway(g))
            return true;
    return false;
}

bool isIPhoneHotspotGateway(const std::string& text)
{
    const auto pieces = splitDropping(text, ':');
    if (pieces.empty())
        return false;
    std::vector<long> numbers;
    for (const auto& part : splitDropping(pieces.front(), '.')) {
        long value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (error == std::errc() && end == part.data() + part.size())
            numbers.push_back(value);
    }
    return numbers.size() == 4 && numbers[0] == 172 && numbers[1] == 20 && numbers[2] == 10 && numbers[3] >= 0
        && numbers[3] < 16;
}

int effectiveMbps(const std::string& device, int stored, bool metered)
{
    if (stored > 0)
        return stored;
    if (metered && !handPickedDevices().count(device))
        return meteredMbps;
    return stored;
}

void noteHandPicked(const std::string& device)
{
    handPickedDevices().insert(device);
}

bool isHandPicked(const std::string& device)
{
    return handPickedDevices().count(device) > 0;
}

void reset()
{
    handPickedDevices().clear();
}

} // namespace MeteredBudget
} // namespace kovra
