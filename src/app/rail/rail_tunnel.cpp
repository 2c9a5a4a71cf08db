// The controller's state, intent, engine choice, verification and fall-back; the engines' own
// steps are in rail_helper_engine.cpp and rail_extension_engine.cpp.
#include "app/rail/rail_tunnel.h"

#include "app/rail/rail_texts.h"

#include <algorithm>

namespace kovra::rail {

const char* engineName(RailEngine engine)
{
    return engine == RailEngine::ne ? "ne" : "helper";
}

RailTunnel::RailTunnel(RailParts parts, QObject* parent)
    : QObject(parent)
    , parts_(std::move(parts))
{
    if (!parts_.clock)
        parts_.clock = RailClock::system();
    onPrivateRail_ = initialOnPrivateRail();
}

RailTunnel::~RailTunnel() = default;

void RailTunnel::log(const std::string& line) const
{
    if (parts_.log)
        parts_.log(line);
}

std::vector<std::string> RailTunnel::railAddresses() const
{
    return AnywhereRail::allRailAddresses(parts_.interfaces ? parts_.interfaces() : std::nullopt);
}

std::optional<std::string> RailTunnel::currentAddress() const
{
    return AnywhereRail::currentRailAddress(parts_.interfaces ? parts_.interfaces() : std::nullopt);
}

void RailTunnel::setPhase(RailPhase phase)
{
    if (phase_ == phase)
        return;
    phase_ = std::move(phase);
    emit changed();
}

void RailTunnel::setLastError(std::optional<std::string> text)
{
    if (lastError_ == text)
        return;
    lastError_ = std::move(text);
    emit changed();
}

void RailTunnel::setNeedsApproval(bool on)
{
    if (needsApproval_ == on)
        return;
    needsApproval_ = on;
    emit changed();
}

void RailTunnel::setSysexState(SysexState state)
{
    if (sysexState_ == state)
        return;
    sysexState_ = std::move(state);
    emit changed();
}

void RailTunnel::setOnPrivateRailForRender(bool on)
{
    if (onPrivateRail_ == on)
        return;
    onPrivateRail_ = on;
    emit changed();
}

bool RailTunnel::intent() const
{
    return !parts_.defaults.contains(kIntentKey) || parts_.defaults.boolValue(kIntentKey);
}

void RailTunnel::setIntent(bool on)
{
    parts_.defaults.setBool(kIntentKey, on);
    parts_.defaults.setInteger(kIntentStampKey, parts_.clock->wallMs());
    if (parts_.pushDeviceState)
        parts_.pushDeviceState();
}

RailEngine RailTunnel::engine() const
{
    if (neUnavailable_)
        return RailEngine::helper;
    if (parts_.defaults.string(kEngineKey) == std::optional<std::string>("helper"))
        return RailEngine::helper;
    if (!parts_.extensions || !parts_.provider)
        return RailEngine::helper;
    if (parts_.systemTunnel)
        return RailEngine::ne;
    if (!parts_.fileExists)
        return RailEngine::helper;
    const std::string bundle
        = parts_.bundleFolder + "/Contents/Library/SystemExtensions/" + kExtensionId + ".systemextension";
    return parts_.fileExists(bundle) ? RailEngine::ne : RailEngine::helper;
}

void RailTunnel::start()
{
    setPhase({ RailPhase::starting, {} });
    if (engine() == RailEngine::ne)
        startViaNE();
    else
        startViaHelper();
}

void RailTunnel::stop()
{
    setPhase({ RailPhase::stopping, {} });
    if (engine() == RailEngine::ne) {
        stopViaNE();
        return;
    }
    if (!parts_.helper) {
        settle(false, false, "helper unreachable");
        return;
    }
    callHelper("railDown", [this](HelperAnswer answer) {
        if (answer.transportError)
            settle(false, false, "XPC: " + *answer.transportError);
        else
            settle(false, answer.ok, answer.text);
    });
}

void RailTunnel::toggle()
{
    setLastError(std::nullopt);
    if (phase_.kind == RailPhase::off || phase_.kind == RailPhase::stopping) {
        if (neUnavailable_) {
            neUnavailable_ = false;
            log("anywhere: toggled on by hand — retrying the NE engine (fallback latch cleared)");
        }
        setIntent(true);
        start();
    } else {
        setIntent(false);
        stop();
    }
}

void RailTunnel::applySyncedIntent(bool on)
{
    parts_.defaults.setBool(kIntentKey, on);
    refresh();
    if (on) {
        if (phase_.kind == RailPhase::off || phase_.kind == RailPhase::stopping)
            start();
    } else if (phase_.kind == RailPhase::up) {
        stop();
    }
}

void RailTunnel::restoreIntentAtLaunch()
{
    if (!intent())
        return;
    refresh();
    if (phase_.kind == RailPhase::up || phase_.kind == RailPhase::starting)
        return;
    readStatusThen([this](std::optional<int> status) {
        if (phase_.kind != RailPhase::off && phase_.kind != RailPhase::stopping)
            return;
        if (!status || *status != static_cast<int>(DaemonStatus::enabled)) {
            log("anywhere: intent is ON but the rail daemon is not approved yet — staying quiet (a hand "
                "toggle walks "
                "the approval)");
            if (parts_.gate)
                log("anywhere: " + parts_.gate->explain(status));
            return;
        }
        log("anywhere: bringing the rail up at launch (intent ON; helper engine, no prompts possible)");
        setPhase({ RailPhase::starting, {} });
        startViaHelper();
    });
}

void RailTunnel::refresh()
{
    if (parts_.heroShot)
        return;
    if (const auto address = currentAddress()) {
        if (phase_.kind != RailPhase::stopping)
            setPhase(RailPhase::upAt(*address));
        if (!onPrivateRail_) {
            parts_.defaults.setBool(kRailSeenKey, true);
            onPrivateRail_ = true;
            emit changed();
            log("anywhere: this computer is on the private rail (" + *address
                + "); rail-host controls shown from now on");
        }
    } else if (phase_.kind != RailPhase::starting) {
        setPhase({ RailPhase::off, {} });
    }
    readStatusThen([this](std::optional<int> status) {
        setNeedsApproval(status == static_cast<int>(DaemonStatus::requiresApproval));
    });
}

bool RailTunnel::initialOnPrivateRail()
{
    if (parts_.heroShot)
        return false;
    if (parts_.defaults.boolValue(kRailSeenKey))
        return true;
    if (!railAddresses().empty()) {
        parts_.defaults.setBool(kRailSeenKey, true);
        return true;
    }
    return false;
}

void RailTunnel::settle(bool expectUp, bool ok, const std::string& detail)
{
    if (!ok) {
        const auto address = currentAddress();
        setPhase(address ? RailPhase::upAt(*address) : RailPhase { RailPhase::off, {} });
        setLastError(trimmed(detail));
        log("anywhere: engine call failed: " + prefixChars(detail, 300));
        return;
    }
    verify(expectUp, detail, 0);
}

void RailTunnel::verify(bool expectUp, std::string detail, int looks)
{
    const auto addresses = railAddresses();
    std::optional<std::string> chosen;
    if (std::find(addresses.begin(), addresses.end(), kExtensionAddress) != addresses.end())
        chosen = kExtensionAddress;
    else if (!addresses.empty())
        chosen = addresses.front();
    if (expectUp && chosen) {
        setPhase(RailPhase::upAt(*chosen));
        log("anywhere: rail UP at " + *chosen + " (engine=" + engineName(engine()) + ", "
            + prefixChars(detail, 80) + ")");
        return;
    }
    if (!expectUp && !chosen) {
        setPhase({ RailPhase::off, {} });
        log("anywhere: rail DOWN (verified: no 10.77.0.x interface)");
        return;
    }
    parts_.clock->after(0.5, this, [this, expectUp, detail = std::move(detail), looks] {
        if (looks + 1 < 10) {
            verify(expectUp, detail, looks + 1);
            return;
        }
        const auto address = currentAddress();
        setPhase(address ? RailPhase::upAt(*address) : RailPhase { RailPhase::off, {} });
        setLastError(expectUp ? std::string("engine reported up, but no rail interface appeared")
                              : "engine reported down, but " + address.value_or("?") + " is still present");
        log(std::string("anywhere: SETTLE MISMATCH expectUp=") + (expectUp ? "true" : "false")
            + " addr=" + address.value_or("none"));
    });
}

void RailTunnel::fallBackToHelper(const std::string& reason)
{
    neUnavailable_ = true;
    // A start the person has since switched off (or that another road finished) stays as it is:
    // an answer arriving late never brings the rail up by itself.
    if (phase_.kind != RailPhase::starting) {
        log("anywhere: NE engine unavailable (" + reason + ") - the rail is no longer starting, so the "
            "helper engine is not started");
        return;
    }
    log("anywhere: NE engine unavailable (" + reason + ") - falling back to the helper engine");
    setLastError(std::nullopt);
    setPhase({ RailPhase::starting, {} });
    startViaHelper();
}

void RailTunnel::openAppleEngine()
{
    if (phase_.kind != RailPhase::up)
        return;
    log("anywhere: opening the home computer in the VNC viewer → vnc://10.77.0.2");
    if (parts_.openUrl)
        parts_.openUrl("vnc://10.77.0.2");
}

void RailTunnel::openExtensionApproval()
{
    if (!parts_.openUrl)
        return;
    for (const char* url : { "x-apple.systempreferences:com.apple.LoginItems-Settings.extension",
             "x-apple.systempreferences:com.apple.preference.security?Extensions" })
        if (parts_.openUrl(url))
            return;
}

} // namespace kovra::rail
