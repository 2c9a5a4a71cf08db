#include "engine/input/input_clocks.h"

#include "platform/event_tap.h"
#include "platform/input_state.h"
#include "platform/process_table.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kovra {

double uptimeSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

const std::set<int64_t>& remoteInputMarkers()
{
    // Never destroyed: the input tap's thread still running while the process exits reads it.
    static const auto* markers
        = new std::set<int64_t> { 0x4B4F5652, 0x434F4845, 0x41474E54 }; // KOVR, COHE, AGNT
    return *markers;
}

namespace {

using EventType = platform::InputEventType;

struct HardwareState {
    std::mutex lock;
    bool running = false;
    std::array<std::optional<double>, 5> handsSeen {};
    std::optional<double> lastHands;
    std::optional<double> lastKovra;
    std::optional<double> lastScreenSharing;
    std::array<std::optional<double>, 5> lastSeen {};
    std::map<uint32_t, double> lastByType;
    bool started = false;
    std::unordered_map<int64_t, std::optional<std::string>> names;
    std::map<int, HardwareInputClock::HandsArrived> observers;
    int nextObserver = 1;
    // The origins of the tap's latest events by X server time, oldest first.
    std::deque<std::pair<uint32_t, HardwareInputClock::Origin>> origins;
    std::condition_variable originSeen;
    // Last: stopped first at exit, while the state its thread writes still exists.
    std::unique_ptr<platform::EventTap> tap;
};

HardwareState& hw()
{
    static HardwareState state;
    return state;
}

void postHandsArrived(const std::string& kind, double at)
{
    std::vector<HardwareInputClock::HandsArrived> observers;
    {
        std::lock_guard lock(hw().lock);
        for (const auto& [id, o] : hw().observers) {
            observers.push_back(o);
        }
    }
    if (observers.empty()) {
        return;
    }
    auto deliver = [observers, kind, at] {
        for (const auto& o : observers) {
            o(kind, at);
        }
    };
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // Marked as a hand-over: the observers the tap's thread copied run on the main thread.
        QMetaObject::invokeMethod(app, platform::handedOver(std::move(deliver)), Qt::QueuedConnection);
    } else {
        deliver();
    }
}

struct ActivityState {
    std::mutex lock;
    double input = -1e18; // the distant past
    double keepalive = -1e18;
    double intent = -1e18;
    uint64_t hidKeyDowns = 0;
};

ActivityState& activity()
{
    static ActivityState state;
    return state;
}

double orMinusInfinity(std::optional<double> v)
{
    return v.value_or(-std::numeric_limits<double>::infinity());
}

} // namespace

std::string HardwareInputClock::idleText(double seconds)
{
    if (!(seconds < neverSeen))
        return "never";
    return std::to_string(static_cast<int64_t>(std::max(0.0, seconds))) + "s";
}

namespace {

// The names as /proc/<pid>/comm holds them (cut to 15 bytes): what processName() reads.
std::set<std::string> asKernelKeepsThem(std::initializer_list<const char*> names)
{
    std::set<std::string> out;
    for (const char* name : names)
        out.insert(platform::ProcessTable::commName(name));
    return out;
}

} // namespace

const std::set<std::string>& HardwareInputClock::personRelays()
{
    static const std::set<std::string> names
        = asKernelKeepsThem({ "UniversalControl", "screensharingd", "ScreensharingAgent" });
    return names;
}

const std::set<std::string>& HardwareInputClock::handsRelays()
{
    static const std::set<std::string> names = asKernelKeepsThem({ "UniversalControl" });
    return names;
}

const std::set<std::string>& HardwareInputClock::screenSharingPosters()
{
    // Never destroyed, like the markers: read on the input tap's thread.
    static const auto* names = new std::set<std::string>(asKernelKeepsThem({ "screensharingd", "ScreensharingAgent" }));
    return *names;
}

namespace {

struct EventObservers {
    std::mutex lock;
    int next = 1;
    std::map<int, std::shared_ptr<HardwareInputClock::EventObserver>> list;
};

EventObservers& eventObservers()
{
    static auto* shared = new EventObservers; // process-wide, never destroyed
    return *shared;
}

} // namespace

int HardwareInputClock::addEventObserver(EventObserver observer)
{
    auto& o = eventObservers();
    std::lock_guard lock(o.lock);
    const int id = o.next++;
    o.list.emplace(id, std::make_shared<EventObserver>(std::move(observer)));
    return id;
}

void HardwareInputClock::removeEventObserver(int id)
{
    std::shared_ptr<EventObserver> gone;
    auto& o = eventObservers();
    std::lock_guard lock(o.lock);
    if (auto it = o.list.find(id); it != o.list.end()) {
        gone = std::move(it->second);
        o.list.erase(it);
    }
}

namespace {

// About a second of pointer motion, more of anything else.
constexpr size_t originsKept = 512;

void rememberOrigin(const platform::ObservedEvent& e)
{
    HardwareInputClock::Origin origin;
    origin.xtest = e.xtest;
    origin.marker = e.userData;
    origin.seenAt = uptimeSeconds();
    if (e.sourcePid == 0) {
        origin.hands = true;
    } else {
        const auto name = HardwareInputClock::processName(e.sourcePid);
        origin.remote = HardwareInputClock::isRemoteDriven(e.sourcePid, e.userData, name);
        origin.hands = HardwareInputClock::isHands(e.sourcePid, name);
    }
    {
        std::lock_guard lock(hw().lock);
        auto& ring = hw().origins;
        ring.emplace_back(e.xTime, origin);
        if (ring.size() > originsKept) {
            ring.pop_front();
        }
    }
    hw().originSeen.notify_all();
}

// X server times wrap at 32 bits.
bool atOrAfter(uint32_t time, uint32_t than)
{
    return int32_t(time - than) >= 0;
}

} // namespace

std::optional<HardwareInputClock::Origin> HardwareInputClock::originAt(
    uint32_t xTime, std::chrono::milliseconds wait)
{
    std::unique_lock lock(hw().lock);
    if (!hw().tap) {
        return std::nullopt;
    }
    // The window may be handed the event before the tap's thread has read it.
    hw().originSeen.wait_for(
        lock, wait, [xTime] { return !hw().origins.empty() && atOrAfter(hw().origins.back().first, xTime); });
    const auto& ring = hw().origins;
    for (auto it = ring.rbegin(); it != ring.rend(); ++it) {
        if (it->first == xTime) {
            return it->second;
        }
    }
    return std::nullopt;
}

void HardwareInputClock::start()
{
    {
        std::lock_guard lock(hw().lock);
        if (hw().started) {
            return;
        }
        hw().started = true;
    }
    auto tap = platform::EventTap::startX11({}, [](const platform::ObservedEvent& e) {
        if (e.deviceKeyPress) {
            KeyCounter::count();
            return;
        }
        rememberOrigin(e);
        note(e.type, e.sourcePid, e.userData, uptimeSeconds(), &HardwareInputClock::processName);
        std::vector<std::shared_ptr<EventObserver>> observers;
        {
            std::lock_guard lock(eventObservers().lock);
            for (const auto& [id, observer] : eventObservers().list)
                observers.push_back(observer);
        }
        for (const auto& observer : observers)
            (*observer)(e.type, e.sourcePid, e.userData);
    });
    if (!tap) {
        return; // no tap: the clock stays not running; nothing retries
    }
    std::lock_guard lock(hw().lock);
    hw().tap = std::move(tap);
    hw().running = true;
}

namespace {
std::atomic<uint32_t> keyPresses { 0 };
}

std::optional<uint32_t> KeyCounter::keyDowns()
{
    {
        std::lock_guard lock(hw().lock);
        if (!hw().tap)
            return std::nullopt;
    }
    return keyPresses.load();
}

void KeyCounter::count()
{
    keyPresses.fetch_add(1); // wraps at 32 bits, as the watch expects
}

bool HardwareInputClock::isHardware(int64_t sourcePid)
{
    return sourcePid == 0;
}

bool HardwareInputClock::isPerson(int64_t sourcePid, const std::optional<std::string>& name)
{
    return sourcePid == 0 || (name && personRelays().count(*name));
}

bool HardwareInputClock::isHands(int64_t sourcePid, const std::optional<std::string>& name)
{
    return sourcePid == 0 || (name && handsRelays().count(*name));
}

bool HardwareInputClock::isRemoteDriven(
    int64_t sourcePid, int64_t userData, const std::optional<std::string>& name)
{
    if (sourcePid == 0) {
        return false;
    }
    if (remoteInputMarkers().count(userData)) {
        return true;
    }
    return name && screenSharingPosters().count(*name);
}

std::optional<std::string> HardwareInputClock::processName(int64_t pid)
{
    {
        std::lock_guard lock(hw().lock);
        const auto it = hw().names.find(pid);
        if (it != hw().names.end()) {
            return it->second;
        }
    }
    std::optional<std::string> name;
    if (pid > 0 && pid <= std::numeric_limits<std::int32_t>::max()) {
        name = platform::ProcessTable::name(std::int32_t(pid));
        if (name && name->empty())
            name.reset();
    }
    std::lock_guard lock(hw().lock);
    if (hw().names.size() > 64) {
        hw().names.clear();
    }
    hw().names[pid] = name;
    return name;
}

std::optional<int> HardwareInputClock::slot(EventType type)
{
    switch (type) {
    case EventType::mouseMoved:
    case EventType::leftMouseDragged:
    case EventType::rightMouseDragged:
    case EventType::otherMouseDragged:
        return 0;
    case EventType::leftMouseDown:
        return 1;
    case EventType::rightMouseDown:
    case EventType::otherMouseDown:
        return 2;
    case EventType::keyDown:
        return 3;
    case EventType::scrollWheel:
        return 4;
    default:
        return std::nullopt;
    }
}

void HardwareInputClock::note(EventType type, int64_t pid, int64_t userData, double t,
    const std::function<std::optional<std::string>(int64_t)>& name)
{
    // The hardware's own events carry no process to name.
    const std::optional<std::string> n = isHardware(pid) ? std::nullopt : name(pid);
    const bool remote = isRemoteDriven(pid, userData, n);
    const bool person = isPerson(pid, n);
    const bool hands = isHands(pid, n);
    if (!remote && !person) {
        return; // other programs' synthetic input is ignored
    }
    const auto s = slot(type);
    std::unique_lock lock(hw().lock);
    if (remote && s) {
        if (n && screenSharingPosters().count(*n)) {
            hw().lastScreenSharing = t;
        } else {
            hw().lastKovra = t;
        }
    }
    if (person) {
        hw().lastByType[uint32_t(type)] = t;
        if (s) {
            hw().lastSeen[size_t(*s)] = t;
        }
    }
    if (hands && s) {
        const double gap = t - orMinusInfinity(hw().lastHands);
        hw().handsSeen[size_t(*s)] = t;
        hw().lastHands = t;
        lock.unlock();
        if (gap >= arrivalQuiet) {
            postHandsArrived(type == EventType::keyDown ? "key" : "pointer", t);
        }
    }
}

std::vector<double> HardwareInputClock::idles(const std::vector<std::optional<double>>& lastSeen, double now)
{
    std::vector<double> out;
    out.reserve(lastSeen.size());
    for (const auto& v : lastSeen) {
        out.push_back(v ? std::max(0.0, now - *v) : neverSeen);
    }
    return out;
}

HardwareInputClock::Driven HardwareInputClock::drivenState(std::optional<double> lastHands,
    std::optional<double> lastKovra, std::optional<double> lastScreenSharing, double grace)
{
    const double k = orMinusInfinity(lastKovra);
    const double s = orMinusInfinity(lastScreenSharing);
    const double newest = std::max(k, s);
    if (newest > orMinusInfinity(lastHands) + grace) {
        return k >= s ? Driven::kovra : Driven::screenSharing;
    }
    return Driven::normal;
}

std::optional<std::vector<double>> HardwareInputClock::idlesNow()
{
    std::lock_guard lock(hw().lock);
    if (!hw().running) {
        return std::nullopt;
    }
    return idles({ hw().lastSeen.begin(), hw().lastSeen.end() }, uptimeSeconds());
}

std::optional<std::vector<double>> HardwareInputClock::handsIdlesNow()
{
    std::lock_guard lock(hw().lock);
    if (!hw().running) {
        return std::nullopt;
    }
    return idles({ hw().handsSeen.begin(), hw().handsSeen.end() }, uptimeSeconds());
}

std::optional<std::vector<double>> HardwareInputClock::idlesNow(const std::vector<EventType>& types)
{
    std::lock_guard lock(hw().lock);
    if (!hw().running) {
        return std::nullopt;
    }
    const double now = uptimeSeconds();
    std::vector<double> out;
    for (EventType type : types) {
        const auto it = hw().lastByType.find(uint32_t(type));
        out.push_back(it == hw().lastByType.end() ? neverSeen : std::max(0.0, now - it->second));
    }
    return out;
}

std::optional<double> HardwareInputClock::sinceHandsNow()
{
    std::lock_guard lock(hw().lock);
    if (!hw().running) {
        return std::nullopt;
    }
    return hw().lastHands ? std::max(0.0, uptimeSeconds() - *hw().lastHands) : neverSeen;
}

HardwareInputClock::Driven HardwareInputClock::drivenNow()
{
    std::lock_guard lock(hw().lock);
    if (!hw().running) {
        return Driven::normal;
    }
    return drivenState(hw().lastHands, hw().lastKovra, hw().lastScreenSharing, drivenGrace);
}

int HardwareInputClock::addHandsArrivedObserver(HandsArrived observer)
{
    std::lock_guard lock(hw().lock);
    const int id = hw().nextObserver++;
    hw().observers[id] = std::move(observer);
    return id;
}

void HardwareInputClock::removeHandsArrivedObserver(int id)
{
    std::lock_guard lock(hw().lock);
    hw().observers.erase(id);
}

void HardwareInputClock::resetForTest(bool running)
{
    // The tap goes too, so the next start() opens the display named then; it is stopped outside
    // the lock its thread takes.
    std::unique_ptr<platform::EventTap> tap;
    {
        std::lock_guard lock(hw().lock);
        tap.swap(hw().tap);
        hw().started = false;
    }
    tap.reset();
    std::lock_guard lock(hw().lock);
    hw().running = running;
    hw().handsSeen = {};
    hw().lastHands.reset();
    hw().lastKovra.reset();
    hw().lastScreenSharing.reset();
    hw().lastSeen = {};
    hw().lastByType.clear();
    hw().names.clear();
    hw().origins.clear();
}

size_t HardwareInputClock::cachedNamesForTest()
{
    std::lock_guard lock(hw().lock);
    return hw().names.size();
}

// Activity clock

const std::vector<EventType>& KovraActivityClock::intentTypes()
{
    static const std::vector<EventType> types { EventType::keyDown, EventType::leftMouseDown,
        EventType::rightMouseDown, EventType::otherMouseDown, EventType::leftMouseUp,
        EventType::rightMouseUp };
    return types;
}

void KovraActivityClock::noteInput(double at)
{
    std::lock_guard lock(activity().lock);
    activity().input = at;
}

void KovraActivityClock::noteIntent(double at)
{
    std::lock_guard lock(activity().lock);
    activity().intent = at;
}

void KovraActivityClock::noteKeepalive(double at)
{
    std::lock_guard lock(activity().lock);
    activity().keepalive = at;
}

void KovraActivityClock::noteInput(std::optional<EventType> event, double at)
{
    noteInput(at);
    if (!event) {
        return;
    }
    switch (*event) {
    case EventType::leftMouseDown:
    case EventType::leftMouseUp:
    case EventType::rightMouseDown:
    case EventType::rightMouseUp:
    case EventType::keyDown:
    case EventType::otherMouseDown:
        noteIntent(at);
        break;
    default:
        break;
    }
}

void KovraActivityClock::countHIDKeyDown(std::optional<EventType> event)
{
    if (event == EventType::keyDown) {
        std::lock_guard lock(activity().lock);
        ++activity().hidKeyDowns;
    }
}

double KovraActivityClock::lastInput()
{
    std::lock_guard lock(activity().lock);
    return activity().input;
}

double KovraActivityClock::lastKeepalive()
{
    std::lock_guard lock(activity().lock);
    return activity().keepalive;
}

double KovraActivityClock::lastIntent()
{
    std::lock_guard lock(activity().lock);
    return activity().intent;
}

uint64_t KovraActivityClock::postedHIDKeyDowns()
{
    std::lock_guard lock(activity().lock);
    return activity().hidKeyDowns;
}

std::vector<double> KovraActivityClock::localIntentIdles()
{
    HardwareInputClock::start();
    if (auto idles = HardwareInputClock::idlesNow(intentTypes())) {
        return *idles;
    }
    // No tap: the desktop's own idle counter stands for every intent type.
    const double idle = platform::secondsSinceUserInput().value_or(HardwareInputClock::neverSeen);
    return std::vector<double>(intentTypes().size(), idle);
}

bool KovraActivityClock::isPersonCopy(
    double sinceIntent, const std::vector<double>& localIdles, double sinceKeepalive, double window)
{
    if (sinceIntent <= window) {
        return true;
    }
    for (double l : localIdles) {
        if (l <= window && std::fabs(l - sinceKeepalive) > keepaliveEcho) {
            return true;
        }
    }
    return false;
}

bool KovraActivityClock::personCopyNow()
{
    const double now = uptimeSeconds();
    const double i = now - lastIntent();
    const auto local = localIntentIdles();
    const double k = now - lastKeepalive();
    return isPersonCopy(i, local, k, copyIntentWindow);
}

std::string KovraActivityClock::presenceDetail(
    const std::vector<double>& idles, double sinceRemoteInput, bool hardware)
{
    static constexpr std::array<const char*, 5> kinds { "move", "click", "right-click", "key", "scroll" };
    std::string detail;
    for (size_t i = 0; i < kinds.size(); ++i) {
        if (!detail.empty())
            detail += ", ";
        const double idle = i < idles.size() ? idles[i] : HardwareInputClock::neverSeen;
        detail += std::string(kinds[i]) + " " + HardwareInputClock::idleText(idle);
    }
    detail += "; remote input " + std::to_string(static_cast<int64_t>(std::min(sinceRemoteInput, 1e12)))
        + "s ago";
    detail += hardware ? "; hardware input only" : "; ALL input counted (hardware clock unavailable)";
    return detail;
}

bool KovraActivityClock::personActive(
    const std::vector<double>& idles, double sinceRemoteInput, double sinceKeepalive, double within)
{
    if (sinceRemoteInput <= within) {
        return false;
    }
    for (double l : idles) {
        if (l < within && std::fabs(l - sinceKeepalive) > keepaliveEcho) {
            return true;
        }
    }
    return false;
}

void KovraActivityClock::resetForTest()
{
    std::lock_guard lock(activity().lock);
    activity().input = activity().keepalive = activity().intent = -1e18;
    activity().hidKeyDowns = 0;
}

} // namespace kovra
