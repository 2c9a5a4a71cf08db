#include "engine/access/host_state_watch.h"

#include "engine/log/engine_log.h"
#include "platform/secure_input.h"

#include <vector>

namespace kovra {

namespace {

struct Texts {
    HostState state;
    std::string_view raw;
    std::string_view headline;
    std::string_view detail;
};

constexpr Texts kTexts[] = {
    { HostState::active, "active", "Your computer is awake.", "Everything is available." },
    { HostState::locked, "locked", "Your computer is locked.",
        "While the computer is locked its lock screen covers the desktop, so that is all Kovra can show. That "
        "applies to every app. Your files, commands and Claude sessions still work." },
    { HostState::switchedAway, "switched_away", "Someone else is signed in on your computer.",
        "Another account's session is on the console right now. Kovra is still showing you everything it "
        "can see; if the picture is blank, your own session's screen comes back when you are switched back "
        "in." },
    { HostState::screensaver, "screensaver", "Your computer's screensaver is on.",
        "The screen is showing the screensaver. You can still see and control it." },
    { HostState::displayAsleep, "display_asleep", "Your computer's screen is asleep.",
        "The screen went to sleep on its own. Waking it brings the picture back." },
    { HostState::unknown, "unknown", "Your computer's status is unclear.",
        "Kovra could not read the computer's session state, so it is not going to guess. If the screen looks "
        "wrong, the computer may need a look in person." },
};

const Texts& textsOf(HostState state)
{
    for (const auto& texts : kTexts) {
        if (texts.state == state)
            return texts;
    }
    return kTexts[std::size(kTexts) - 1];
}

} // namespace

std::string_view HostStates::rawValue(HostState state)
{
    return textsOf(state).raw;
}

bool HostStates::capturable(HostState state)
{
    return state != HostState::locked && state != HostState::displayAsleep;
}

std::string_view HostStates::headline(HostState state)
{
    return textsOf(state).headline;
}

std::string_view HostStates::detail(HostState state)
{
    return textsOf(state).detail;
}

HostState HostStates::classify(const platform::SessionFacts& facts)
{
    if (!facts.onConsole)
        return HostState::switchedAway;
    if (facts.screenLocked)
        return HostState::locked;
    if (facts.screensaverRunning)
        return HostState::screensaver;
    if (facts.displayAsleep)
        return HostState::displayAsleep;
    return HostState::active;
}

nlohmann::json HostStates::payload(HostState state, std::optional<long long> idleSeconds, bool kovraLocked,
    bool secureInput, std::optional<bool> curtainUp)
{
    nlohmann::json message = { { "t", "hoststate" }, { "state", std::string(rawValue(state)) },
        { "capturable", capturable(state) }, { "headline", std::string(headline(state)) },
        { "detail", std::string(detail(state)) }, { "kovraLocked", kovraLocked },
        { "secureInput", secureInput } };
    if (idleSeconds)
        message["idleSeconds"] = *idleSeconds;
    if (curtainUp)
        message["curtain"] = *curtainUp;
    return message;
}

HostStateWatch& HostStateWatch::shared()
{
    static HostStateWatch* watch = [] {
        Services services;
        services.facts = [] { return platform::readSessionFacts(); };
        services.secureInput = [] { return platform::SecureInput::enabled(); };
        services.log = [](const std::string& line) { EngineLog::shared().log(line); };
        services.events = [] { return platform::createSessionEvents(); };
        services.secureInputEvery = std::chrono::seconds(10);
        return new HostStateWatch(std::move(services));
    }();
    return *watch;
}

HostStateWatch::HostStateWatch(Services services)
    : services_(std::move(services))
{
    if (!services_.log)
        services_.log = [](const std::string&) {};
    if (!services_.clock)
        services_.clock = [] { return std::chrono::steady_clock::now(); };
}

HostState HostStateWatch::readNow() const
{
    const auto facts = services_.facts ? services_.facts() : std::nullopt;
    return facts ? HostStates::classify(*facts) : HostState::unknown;
}

HostState HostStateWatch::current() const
{
    std::lock_guard guard(lock_);
    return current_;
}

bool HostStateWatch::secureInput() const
{
    std::lock_guard guard(lock_);
    return secureInput_;
}

int HostStateWatch::addSink(Sink sink)
{
    std::lock_guard guard(lock_);
    const int id = nextSink_++;
    sinks_[id] = std::move(sink);
    return id;
}

void HostStateWatch::removeSink(int id)
{
    std::lock_guard guard(lock_);
    sinks_.erase(id);
}

void HostStateWatch::start()
{
    if (timer_)
        return;
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(services_.pollInterval);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { refresh(); });
    timer_->start();
    if (services_.events) {
        events_ = services_.events();
        if (events_)
            events_->start([this](const std::string&) { refresh(); });
    }
    refresh();
}

void HostStateWatch::refresh()
{
    const HostState state = readNow();
    bool probe = false;
    const auto now = services_.clock();
    {
        std::lock_guard guard(lock_);
        probe = !lastSecureProbe_ || now - *lastSecureProbe_ >= services_.secureInputEvery;
        if (probe)
            lastSecureProbe_ = now;
    }
    bool secure = secureInput();
    if (probe)
        secure = services_.secureInput && services_.secureInput();
    HostState before = HostState::unknown;
    bool secureBefore = false;
    std::vector<Sink> sinks;
    {
        std::lock_guard guard(lock_);
        before = current_;
        secureBefore = secureInput_;
        current_ = state;
        secureInput_ = secure;
        for (const auto& [id, sink] : sinks_)
            sinks.push_back(sink);
    }
    if (secure != secureBefore)
        services_.log(
            std::string("hoststate: keyboard grabbed by another program: ") + (secure ? "yes" : "no"));
    if (state != before)
        services_.log("hoststate: " + std::string(HostStates::rawValue(state))
            + " (capturable=" + (HostStates::capturable(state) ? "true" : "false") + ")");
    if (state == before && secure == secureBefore)
        return;
    for (const auto& sink : sinks)
        sink(state);
}

} // namespace kovra
