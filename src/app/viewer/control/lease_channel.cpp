// The viewer's side of the host's multi-device lease and of the older follow-me park.
#include "app/viewer/control/control_channel.h"

#include <chrono>

namespace kovra::viewer::control {

LeasePresentation ControlChannel::leasePresentation() const
{
    return LeasePresentation::of(
        s_.leaseFailedOpen, s_.hostCaps.contains("lease"), s_.lease, myIdentity(), p_.session->ownDeviceId());
}

void ControlChannel::applyLease()
{
    s_.leaseShade = LeaseShade::of(s_.hostCaps.contains("lease"), s_.drivenState,
        p_.session->drivenFromName(), leasePresentation(), s_.claimSentAt.has_value());
}

void ControlChannel::leaseCapsChanged()
{
    if (!s_.hostCaps.contains("lease"))
        return;
    if (p_.session->followParked())
        p_.session->unpark(); // the lease supersedes follow-me
    if (s_.hostCaps.contains("backbone") && p_.deviceId && !p_.deviceId->empty())
        p_.session->noteBackbone(*p_.deviceId, p_.deviceName);
    send({ { "t", "leaseStatus" }, { "did", p_.session->ownDeviceId() } }, true);
    p_.session->startHandsClock();
    if (!arrivalsStarted_) {
        arrivalsStarted_ = true;
        auto alive = alive_;
        LeaseArrivalWatch::Arrived onArrival = [this, alive](Arrival arrival, double at) {
            if (*alive)
                arrived(arrival, at);
        };
        arrivals_ = p_.arrivalWatch ? p_.arrivalWatch(std::move(onArrival))
                                    : LeaseArrivalWatch::start(std::move(onArrival), clock_);
    }
    applyLease();
}

void ControlChannel::arrived(Arrival arrival, double at)
{
    if (!s_.hostCaps.contains("lease") || !p_.session->live() || p_.session->drivenNow() != Driven::normal)
        return;
    const bool backbone = s_.hostCaps.contains("backbone");
    const auto kind = leasePresentation().kind;
    if (kind == LeasePresentation::Kind::notGoverned || kind == LeasePresentation::Kind::live)
        return;
    if (followHere && !followHere())
        return;
    const bool onScreen = p_.session->windowOnScreen();
    switch (arrival) {
    case Arrival::wake:
    case Arrival::unlock:
        if (!backbone)
            return;
        break;
    case Arrival::key:
        if (!onScreen)
            return;
        break;
    case Arrival::pointer:
        if (!onScreen && !backbone)
            return;
        break;
    }
    // Coming forward over a secure prompt could take a password into the session: unknown counts as on.
    const bool secure = secureInputOn ? secureInputOn() : true;
    bool forward = false;
    if (!secure && backbone) {
        switch (arrival) {
        case Arrival::key:
            forward = false;
            break;
        case Arrival::pointer: {
            const auto idle = p_.session->handsKeyIdle();
            forward = !idle || *idle >= 60.0;
            break;
        }
        case Arrival::wake:
        case Arrival::unlock:
            forward = p_.session->nobodyViewsThisMac();
            break;
        }
    }
    sendClaim(uptime() - at, forward, std::string(arrivalWord(arrival)) + " arrival");
}

void ControlChannel::sendClaim(double ago, bool forward, const std::string& why)
{
    const double now = uptime();
    if (s_.claimSentAt && now - *s_.claimSentAt < 0.5) {
        s_.claimWantsForward = s_.claimWantsForward || forward;
        return;
    }
    const auto wallMs
        = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow().time_since_epoch()).count();
    const int64_t seq = nextClaimSeq(registers_.claimSeq, static_cast<int64_t>(wallMs));
    registers_.claimSeq = seq;
    s_.claimSentAt = now;
    s_.claimWantsForward = forward;
    const double agoMs = std::max(ago, 0.0) * 1000.0;
    send({ { "t", "claim" }, { "seq", seq }, { "ago", static_cast<int64_t>(std::min(agoMs, 9.0e15)) },
             { "did", p_.session->ownDeviceId() } },
        true);
    log("lease: claim #" + std::to_string(seq) + " to " + p_.deviceName + " (" + why + ")"
        + (forward ? "; comes forward on the grant" : ""));
    applyLease();
    auto alive = alive_;
    p_.timers->after(3.0, [this, alive, now] {
        if (!*alive || !s_.claimSentAt || *s_.claimSentAt != now)
            return;
        s_.claimSentAt.reset();
        s_.claimWantsForward = false;
        if (leasePresentation().kind != LeasePresentation::Kind::live) {
            ++s_.unansweredClaims;
            if (s_.unansweredClaims >= 2 && !s_.leaseFailedOpen) {
                s_.leaseFailedOpen = true;
                log("lease: FAIL-OPEN for " + p_.deviceName + ": " + std::to_string(s_.unansweredClaims)
                    + " claims were not answered with this seat live (last lease gen "
                    + std::to_string(s_.lease ? s_.lease->gen : -1) + " seat "
                    + (s_.lease && s_.lease->seat ? *s_.lease->seat : std::string("none")) + " did "
                    + (s_.lease && s_.lease->did ? *s_.lease->did : std::string("none")) + ", me "
                    + myIdentity() + "); this window drives as before the lease until it rejoins");
            }
        }
        applyLease();
    });
}

void ControlChannel::leaseHeard(const Lease& news)
{
    if (s_.lease && news.gen < s_.lease->gen)
        return;
    const auto before = leasePresentation();
    s_.lease = news;
    const auto after = leasePresentation();
    const bool live = after.kind == LeasePresentation::Kind::live;
    if (after == before) {
        applyLease();
        if (live)
            s_.unansweredClaims = 0;
        return;
    }
    log("lease: gen " + std::to_string(news.gen) + " " + news.seat.value_or("free") + " (" + news.name
        + "); this window " + after.word() + " for " + p_.deviceName);
    applyLease();
    if (!live)
        return;
    s_.unansweredClaims = 0;
    const double now = uptime();
    if (s_.claimSentAt && now - *s_.claimSentAt < 5.0) {
        log("lease: granted " + std::to_string(static_cast<int64_t>((now - *s_.claimSentAt) * 1000.0))
            + " ms after the claim");
        if (s_.claimWantsForward) {
            const std::string why = "his hands arrived at this computer (ruling 2)";
            // A prompt holding the keyboard here (a password) must not lose it to the session.
            if (secureInputOn ? secureInputOn() : true)
                log("lease: stayed behind for " + p_.deviceName + " (" + why
                    + "): secure keyboard input is on here");
            else if (auto fullScreen = p_.session->comeForward())
                log("lease: came forward for " + p_.deviceName + " (" + why
                    + "); fullScreen=" + (*fullScreen ? "true" : "false"));
            else
                log("lease: no whole-desktop window to bring forward for " + p_.deviceName);
        }
        s_.claimSentAt.reset();
        s_.claimWantsForward = false;
        applyLease();
        fitTick(true);
    }
}

void ControlChannel::leaseTick()
{
    if (!s_.hostCaps.contains("lease") || !p_.session->live())
        return;
    const Driven driven = p_.session->drivenNow();
    if (driven == s_.drivenState)
        return;
    const Driven old = s_.drivenState;
    s_.drivenState = driven;
    const char* state = driven == Driven::normal ? "back in a person's hands"
        : driven == Driven::kovra                ? "being driven through Kovra"
                                                 : "being driven through Screen Sharing";
    const char* consequence = driven == Driven::normal ? "follows the lease again"
                                                       : "goes dark and drives nothing onward (rule B)";
    log(std::string("lease: this computer is ") + state + "; window to " + p_.deviceName + " " + consequence);
    // A Mac driven from elsewhere gives up its lease on the viewed Mac at once.
    if (old == Driven::normal && leasePresentation().kind == LeasePresentation::Kind::live)
        send({ { "t", "leaseYield" } }, true);
    applyLease();
}

void ControlChannel::unparkForLocalHands(const std::string& verb)
{
    if (!p_.session->followParked())
        return;
    log("follow-me: hands here (" + verb + "); live again on this computer and taking " + p_.deviceName);
    p_.session->unpark();
}

} // namespace kovra::viewer::control
