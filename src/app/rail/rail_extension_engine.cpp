// The extension engine: the system extension's activation, the saved tunnel configuration, the
// start with its address check and hub probe, the stop, and the move of a live helper rail onto
// the extension once it is approved. Every failure hands over to the helper engine.
#include "app/rail/rail_texts.h"
#include "app/rail/rail_tunnel.h"
#include "platform/thread_handover.h"

#include <QPointer>

#include <algorithm>

namespace kovra::rail {

namespace {

constexpr int kSaveRetries = 4;
constexpr double kSaveRetryWait = 2.5;
constexpr int kAddressLooks = 20;

bool holdsExtensionAddress(const std::vector<std::string>& addresses)
{
    return std::find(addresses.begin(), addresses.end(), kExtensionAddress) != addresses.end();
}

// The error as the system prints it whole, not only its description.
std::string printed(const platform::TunnelError& error)
{
    return "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" + error.description
        + "\"";
}

} // namespace

void RailTunnel::startViaNE()
{
    activateSysexThen([this](bool ok) {
        if (ok)
            installAndStartNE();
    });
}

void RailTunnel::activateSysexThen(std::function<void(bool)> completion)
{
    sysexCompletion_ = std::move(completion); // a pending one is dropped, not called
    setSysexState({ SysexState::activating, {} });
    QPointer<RailTunnel> self(this);
    auto hop = [self](std::function<void(RailTunnel&)> work) {
        if (self)
            QMetaObject::invokeMethod(
                self.data(), platform::handedOver([self, work] { work(*self); }), Qt::QueuedConnection);
    };
    platform::SystemExtensionAnswers answers;
    answers.replaceInstalled = [] { return true; }; // the copy in the app bundle always wins
    answers.needsUserApproval = [hop] { hop([](RailTunnel& t) { t.sysexNeedsApproval(); }); };
    answers.finished = [hop](int result) { hop([result](RailTunnel& t) { t.sysexFinished(result); }); };
    answers.failed
        = [hop](platform::TunnelError error) { hop([error](RailTunnel& t) { t.sysexFailed(error); }); };
    parts_.extensions->submitActivation(kExtensionId, std::move(answers));
}

void RailTunnel::sysexNeedsApproval()
{
    setSysexState({ SysexState::needsApproval, {} });
    log("anywhere: the tunnel provider waits for an approval before it starts");
    openExtensionApproval();
    if (auto completion = std::exchange(sysexCompletion_, nullptr))
        completion(false);
    fallBackToHelper("system extension awaiting approval");
}

void RailTunnel::sysexFinished(int result)
{
    setSysexState({ SysexState::active, {} });
    log("anywhere: system extension active (result=" + std::to_string(result) + ")");
    // The latch is judged before the pending start runs: a start that fails at once sets it
    // again, and that new fall-back must stand.
    const bool landed = neUnavailable_;
    if (landed) {
        neUnavailable_ = false;
        log("anywhere: approval landed, NE engine is available again");
    }
    if (auto completion = std::exchange(sysexCompletion_, nullptr))
        completion(true);
    if (!landed || neUnavailable_)
        return;
    const auto addresses = railAddresses();
    if (phase_.kind == RailPhase::up && AnywhereRail::hasHelperRailAddress(addresses)
        && !holdsExtensionAddress(addresses)) {
        log("anywhere: moving the live rail from the helper to the NE engine");
        restartOnNE();
    }
}

void RailTunnel::sysexFailed(const platform::TunnelError& error)
{
    setSysexState({ SysexState::failed, error.description });
    log("anywhere: system extension activation FAILED: " + printed(error));
    if (auto completion = std::exchange(sysexCompletion_, nullptr))
        completion(false);
    fallBackToHelper("system extension activation failed: " + error.description);
}

void RailTunnel::installAndStartNE()
{
    std::optional<RailKeys> keys;
    try {
        keys = parts_.loadIdentity ? parts_.loadIdentity() : std::nullopt;
        if (!keys) {
            if (!parts_.createIdentity)
                throw RailIdentityError(-4, "Keychain write failed");
            keys = parts_.createIdentity();
        }
    } catch (const RailIdentityError& e) {
        fallBackToHelper(std::string("could not read this computer's rail key: ") + e.what());
        return;
    }
    log("anywhere: NE identity pubkey " + keys->publicKeyBase64 + " -> register as the " + kExtensionAddress
        + " peer on the hub");
    QPointer<RailTunnel> self(this);
    parts_.provider->loadAll([self, keys = *keys](std::vector<platform::TunnelManager> managers,
                                 std::optional<platform::TunnelError> error) {
        if (!self)
            return;
        QMetaObject::invokeMethod(self.data(),
            platform::handedOver([self, keys, managers = std::move(managers), error] {
                RailTunnel& t = *self;
                if (error) {
                    t.fallBackToHelper("NE preferences: " + error->description);
                    return;
                }
                const bool home
                    = AnywhereRail::onHomeSubnet(t.parts_.interfaces ? t.parts_.interfaces() : std::nullopt);
                const RailHub hub = t.parts_.hub ? t.parts_.hub() : RailHub {};
                auto manager = configureRailManager(
                    managers.empty() ? platform::TunnelManager {} : managers.front(), keys, hub, home);
                if (const auto problem = railConfigurationProblem(manager)) {
                    t.fallBackToHelper("NE save: " + *problem);
                    return;
                }
                t.saveNE(std::move(manager), kSaveRetries);
            }),
            Qt::QueuedConnection);
    });
}

void RailTunnel::saveNE(platform::TunnelManager manager, int retriesLeft)
{
    QPointer<RailTunnel> self(this);
    auto provider = parts_.provider;
    provider->save(manager,
        [self, provider, manager, retriesLeft](
            platform::TunnelManager stored, std::optional<platform::TunnelError> error) {
            if (!self)
                return;
            QMetaObject::invokeMethod(self.data(),
                platform::handedOver([self, provider, manager, stored, error, retriesLeft] {
                    RailTunnel& t = *self;
                    if (!error) {
                        provider->reload(stored,
                            [self, provider](platform::TunnelManager loaded,
                                std::optional<platform::TunnelError> reloadError) {
                                if (!self)
                                    return;
                                QMetaObject::invokeMethod(self.data(),
                                    platform::handedOver([self, provider, loaded, reloadError] {
                                        if (reloadError) {
                                            self->fallBackToHelper("NE reload: " + reloadError->description);
                                            return;
                                        }
                                        if (self->phase_.kind != RailPhase::starting)
                                            return; // switched off while the configuration was saved
                                        if (const auto startError = provider->startTunnel(loaded)) {
                                            self->fallBackToHelper(
                                                "NE startVPNTunnel: " + startError->description);
                                            return;
                                        }
                                        self->settleNE(0);
                                    }),
                                    Qt::QueuedConnection);
                            });
                        return;
                    }
                    if (error->domain == platform::kVpnErrorDomain
                        && error->code == platform::kVpnConfigurationAwaitingApproval && retriesLeft > 0) {
                        t.log("anywhere: NE saveToPreferences Code=5 (awaiting VPN config approval) - retry "
                              "in 2.5s ("
                            + std::to_string(retriesLeft) + " left)");
                        t.parts_.clock->after(kSaveRetryWait, &t, [self, provider, manager, retriesLeft] {
                            provider->reload(manager,
                                [self, manager, retriesLeft](platform::TunnelManager loaded,
                                    std::optional<platform::TunnelError> reloadError) {
                                    if (!self)
                                        return;
                                    // A reload that fails is ignored: the same configuration is offered
                                    // again.
                                    const auto again = reloadError ? manager : loaded;
                                    QMetaObject::invokeMethod(self.data(),
                                        platform::handedOver([self, again, manager, retriesLeft] {
                                            auto next = again;
                                            next.protocol = manager.protocol;
                                            self->saveNE(next, retriesLeft - 1);
                                        }),
                                        Qt::QueuedConnection);
                                });
                        });
                        return;
                    }
                    t.fallBackToHelper("NE save: " + error->description);
                }),
                Qt::QueuedConnection);
        });
}

void RailTunnel::settleNE(int looks)
{
    if (phase_.kind != RailPhase::starting)
        return; // switched off (or moved to another engine) while the address was awaited
    const auto addresses = railAddresses();
    if (holdsExtensionAddress(addresses)) {
        setPhase(RailPhase::upAt(kExtensionAddress));
        setLastError(std::nullopt);
        log("anywhere: rail UP at 10.77.0.5 (engine=ne)");
        logNEReachability();
        return;
    }
    parts_.clock->after(0.5, this, [this, looks] {
        if (looks + 1 >= kAddressLooks) {
            fallBackToHelper("NE tunnel started but 10.77.0.5 never appeared (rail addresses seen: "
                + joinedOrNone(railAddresses()) + ")");
            return;
        }
        settleNE(looks + 1);
    });
}

void RailTunnel::logNEReachability()
{
    if (!parts_.probe)
        return;
    QPointer<RailTunnel> self(this);
    parts_.probe("10.77.0.2", 22, 5.0, this, [self](ProbeResult result) {
        if (!self)
            return;
        if (result.reached)
            self->log("anywhere: NE reachability OK (tcp 10.77.0.2:22)");
        else if (result.timedOut)
            self->log("anywhere: NE reachability probe timed out after 5s (NOT MEASURED)");
        else
            self->log("anywhere: NE reachability not confirmed (" + result.error
                + "); the Rig may be asleep, or the 10.77.0.5 peer is not registered on the hub yet");
    });
}

void RailTunnel::stopViaNE()
{
    QPointer<RailTunnel> self(this);
    auto provider = parts_.provider;
    provider->loadAll([self, provider](std::vector<platform::TunnelManager> managers,
                          std::optional<platform::TunnelError> error) {
        if (!self)
            return;
        QMetaObject::invokeMethod(self.data(), platform::handedOver([self, provider, managers, error] {
            if (error) {
                self->settle(false, false, "NE: " + error->description);
            } else if (managers.empty()) {
                self->settle(false, true, "NE: no tunnel configuration");
            } else {
                provider->stopTunnel(managers.front());
                self->settle(false, true, "NE: stopVPNTunnel");
            }
        }),
            Qt::QueuedConnection);
    });
}

void RailTunnel::restartOnNE()
{
    if (!parts_.helper) {
        setPhase({ RailPhase::starting, {} });
        startViaNE();
        return;
    }
    setPhase({ RailPhase::stopping, {} });
    callHelper("railDown", [this](HelperAnswer answer) {
        if (!answer.ok || answer.transportError)
            log("anywhere: helper railDown before the NE switch said: "
                + prefixChars(answer.transportError ? "XPC: " + *answer.transportError : answer.text, 200));
        setPhase({ RailPhase::starting, {} });
        startViaNE();
    });
}

} // namespace kovra::rail
