#include "app/viewer/bar/keep_connected.h"

#include "app/services/launch_at_login.h"
#include "app/shell/diag_log.h"
#include "app/shell/quit_request.h"
#include "app/viewer/bar/idle_close_policy.h"
#include "app/viewer/bar/idle_session_closer.h"
#include "app/viewer/bar/session_prefs.h"
#include "platform/input_state.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kovra {

namespace {

constexpr const char* kDevicesKey = "keep_connected_devices";
constexpr const char* kHeldKey = "keep_connected_closed_by_hand";

std::string whole(double seconds)
{
    return std::to_string(static_cast<long long>(std::floor(seconds)));
}

std::string joined(const std::set<std::string>& keys)
{
    std::string out;
    for (const auto& k : keys)
        out += (out.empty() ? "" : ", ") + k;
    return out;
}

std::set<std::string> readList(const platform::Defaults& defaults, const char* key)
{
    std::set<std::string> out;
    if (const auto value = defaults.value(key))
        for (const QString& s : value->toStringList())
            out.insert(s.toStdString());
    return out;
}

void writeList(const platform::Defaults& defaults, const char* key, const std::set<std::string>& values)
{
    QStringList list;
    for (const auto& v : values)
        list << QString::fromStdString(v);
    defaults.setValue(key, list);
}

} // namespace

namespace KeepConnectedRules {

Decision decide(const Facts& f)
{
    if (f.open)
        return { false, "already open" };
    if (f.connecting)
        return { false, "a connect is already running" };
    if (!f.listed)
        return { false, "not in the device list yet" };
    if (f.heldClosed)
        return { false, "closed by hand: stays closed until he opens it or starts Kovra himself" };
    if (!f.idleSeconds)
        return { false, "input unreadable" };
    if (*f.idleSeconds >= 300)
        return { false, "nobody at this computer for " + whole(*f.idleSeconds) + "s" };
    if (f.attemptAge && *f.attemptAge >= 0 && *f.attemptAge < 45)
        return { false, "tried " + whole(*f.attemptAge) + "s ago" };
    return { true, "he is here (input " + whole(*f.idleSeconds) + "s ago) and the session is closed" };
}

} // namespace KeepConnectedRules

KeepConnected::Dependencies KeepConnected::standardDependencies(LaunchAtLogin* launchAtLogin)
{
    Dependencies deps;
    const auto login = [launchAtLogin]() -> LaunchAtLogin& {
        return launchAtLogin ? *launchAtLogin : LaunchAtLogin::shared();
    };
    // The entry may have been changed elsewhere since it was last read.
    deps.launchAtLoginEnabled = [login] {
        LaunchAtLogin& launch = login();
        launch.refresh();
        return launch.enabled();
    };
    // The person asked for the device at every login: that is his choice of launch at login.
    deps.enableLaunchAtLogin = [login] { return login().set(true) && login().enabled(); };
    deps.idleSeconds = [] {
        const auto idle = platform::secondsSinceUserInput();
        return idle && std::isfinite(*idle) && *idle >= 0 ? idle : std::nullopt;
    };
    deps.openKeys = [] { return IdleSessionCloser::shared().watchedKeys(); };
    deps.markAutomatic = [](const std::vector<std::string>& keys) { AutomaticOpens::mark(keys); };
    deps.relaunchedByApp = [] {
        const char* background = std::getenv("VQ_BACKGROUND_LAUNCH");
        return (background && std::string(background) == "1")
            || platform::Defaults::standard().string("VQUpdateJustUpdatedTo").has_value();
    };
    return deps;
}

KeepConnected& KeepConnected::shared()
{
    static KeepConnected* keeper = new KeepConnected(standardDependencies());
    return *keeper;
}

KeepConnected::KeepConnected(Dependencies deps, QObject* parent)
    : QObject(parent)
    , deps_(std::move(deps))
{
    if (!deps_.now)
        deps_.now = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    if (!deps_.log)
        deps_.log = [](const std::string& line) { DiagLog::shared().log(line); };
    if (!deps_.idleSeconds)
        deps_.idleSeconds = [] { return std::optional<double>(); };
    if (!deps_.openKeys)
        deps_.openKeys = [] { return std::set<std::string>(); };
    if (!deps_.model)
        deps_.model = [] { return std::optional<Model>(); };
    // Qt closes every window on the quit request, before about-to-quit: none of those is by hand.
    whenQuitAsked(this, [this] { quitting(); });
    if (!deps_.relaunchedByApp)
        deps_.relaunchedByApp = [] { return false; };
    deviceIds_ = readList(deps_.defaults, kDevicesKey);
}

void KeepConnected::setClosedByHand(std::set<std::string> keys)
{
    if (keys == closedByHand_)
        return;
    closedByHand_ = std::move(keys);
    writeList(deps_.defaults, kHeldKey, closedByHand_);
}

void KeepConnected::toggle(const std::string& deviceId, const std::string& name)
{
    const bool on = !deviceIds_.count(deviceId);
    if (on)
        deviceIds_.insert(deviceId);
    else
        deviceIds_.erase(deviceId);
    writeList(deps_.defaults, kDevicesKey, deviceIds_);
    auto held = closedByHand_;
    held.erase(sessionDeviceKey(deviceId));
    setClosedByHand(std::move(held));
    lastAttempt_.erase(deviceId);
    deps_.log("keep-connected: " + std::string(on ? "on" : "off") + " for " + name);
    emit changed();
    if (!on) {
        startIfNeeded();
        return;
    }
    if (deps_.launchAtLoginEnabled && deps_.enableLaunchAtLogin && !deps_.launchAtLoginEnabled()) {
        if (deps_.enableLaunchAtLogin())
            deps_.log("keep-connected: Launch at login turned on so " + name + " opens at login");
        else
            deps_.log("keep-connected: Launch at login could not be turned on; " + name
                + " opens when Kovra is started");
    }
    launch();
    startIfNeeded();
    check();
}

void KeepConnected::windowClosed(const std::string& deviceKey, const std::optional<std::string>& reason)
{
    if (quitting_)
        return;
    bool kept = false;
    for (const auto& id : deviceIds_)
        kept = kept || sessionDeviceKey(id) == deviceKey;
    if (!kept)
        return;
    restoreHandClosesOnce();
    if (reason)
        return;
    auto held = closedByHand_;
    held.insert(deviceKey);
    setClosedByHand(std::move(held));
    deps_.log("keep-connected: " + deviceKey
        + " closed by hand; it stays closed until he opens it or starts Kovra himself");
}

void KeepConnected::personOpened(const std::vector<std::string>& keys)
{
    restoreHandClosesOnce();
    std::set<std::string> freed;
    for (const auto& k : keys)
        if (closedByHand_.count(k))
            freed.insert(k);
    if (freed.empty())
        return;
    auto held = closedByHand_;
    for (const auto& k : freed)
        held.erase(k);
    setClosedByHand(std::move(held));
    deps_.log("keep-connected: he opened " + joined(freed) + "; no longer held closed");
}

void KeepConnected::restoreHandClosesOnce()
{
    if (handClosesRestored_)
        return;
    handClosesRestored_ = true;
    const bool byApp = deps_.relaunchedByApp();
    const auto stored = readList(deps_.defaults, kHeldKey);
    auto held = closedByHand_;
    bool added = false;
    if (byApp)
        for (const auto& k : stored)
            added = held.insert(k).second || added;
    // Adding writes the grown set; adding nothing clears the stored list on a start by the person.
    (void)added;
    closedByHand_ = held;
    writeList(deps_.defaults, kHeldKey, closedByHand_);
    if (!stored.empty())
        deps_.log("keep-connected: " + std::to_string(stored.size())
            + " session(s) he closed by hand before this launch: "
            + (byApp ? "still closed (Kovra relaunched itself)" : "cleared (he started Kovra)"));
}

void KeepConnected::launch()
{
    if (deviceIds_.empty() || launched_)
        return;
    launched_ = true;
    if (deps_.launchModel)
        deps_.launchModel();
    deps_.log("keep-connected: watching " + std::to_string(deviceIds_.size()) + " device(s) from launch");
    startIfNeeded();
}

void KeepConnected::startIfNeeded()
{
    if (timerWanted_ || deviceIds_.empty())
        return;
    timerWanted_ = true;
    if (!deps_.timer)
        return;
    timer_ = new QTimer(this);
    timer_->setInterval(5000);
    connect(timer_, &QTimer::timeout, this, &KeepConnected::check);
    timer_->start();
}

void KeepConnected::stopTimer()
{
    timerWanted_ = false;
    delete timer_;
    timer_ = nullptr;
}

void KeepConnected::check()
{
    if (deviceIds_.empty()) {
        stopTimer();
        return;
    }
    const auto model = deps_.model();
    if (!model || !model->devices || !model->connectTogether)
        return;
    const auto devices = model->devices();
    if (devices.empty())
        return;
    const auto idle = deps_.idleSeconds();
    const auto open = deps_.openKeys();
    const double now = deps_.now();
    restoreHandClosesOnce();

    std::set<std::string> reopened;
    for (const auto& k : open)
        if (closedByHand_.count(k))
            reopened.insert(k);
    if (!reopened.empty()) {
        auto held = closedByHand_;
        for (const auto& k : reopened)
            held.erase(k);
        setClosedByHand(std::move(held));
        deps_.log("keep-connected: " + joined(reopened) + " open again; no longer held closed");
    }

    std::map<std::string, const ViewerDevice*> byKey;
    for (const auto& d : devices)
        byKey.emplace(sessionDeviceKey(d.deviceId), &d);
    const auto connecting = model->multiConnecting ? model->multiConnecting() : std::set<std::string>();

    std::vector<ViewerDevice> toOpen;
    for (const auto& id : deviceIds_) {
        const std::string key = sessionDeviceKey(id);
        KeepConnectedRules::Facts facts;
        facts.open = open.count(key) > 0;
        facts.connecting = connecting.count(id) > 0;
        facts.listed = byKey.count(key) > 0;
        facts.heldClosed = closedByHand_.count(key) > 0;
        facts.idleSeconds = idle;
        if (const auto it = lastAttempt_.find(id); it != lastAttempt_.end())
            facts.attemptAge = now - it->second;
        const auto decision = KeepConnectedRules::decide(facts);
        if (decision.opening) {
            toOpen.push_back(*byKey.at(key));
            lastAttempt_[id] = now;
        }
        if (decision.reason.rfind("tried", 0) == 0 || lastReason_[id] == decision.reason)
            continue;
        lastReason_[id] = decision.reason;
        deps_.log("keep-connected: " + key + " " + (decision.opening ? "opening" : "waiting") + ": "
            + decision.reason);
    }
    if (toOpen.empty())
        return;
    std::vector<std::string> keys;
    for (const auto& d : toOpen)
        keys.push_back(sessionDeviceKey(d.deviceId));
    if (deps_.markAutomatic)
        deps_.markAutomatic(keys);
    model->connectTogether(toOpen);
}

} // namespace kovra
