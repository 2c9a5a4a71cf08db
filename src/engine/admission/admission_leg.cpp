#include "engine/admission/admission_leg.h"

#include "engine/admission/mac_seat_registry.h"
#include "engine/log/engine_log.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/support/continuation.h"
#include "parlane/support/task_helpers.h"
#include "parlane/types/data_publish_options.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kovra {

namespace {

std::optional<std::string> identityOf(const std::shared_ptr<parlane::Participant>& participant)
{
    if (!participant)
        return std::nullopt;
    auto identity = participant->identity();
    if (!identity || identity->stringValue().empty())
        return std::nullopt;
    return identity->stringValue();
}

/// How long a removal waits for its notice to the viewer to be written.
constexpr std::chrono::milliseconds noticeBound { 1500 };
/// Seconds a written notice is given to pass through the media server before a removal.
constexpr double kRelayGrace = 0.3;

QByteArray bytes(const std::string& text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

/// Verbs of input packets: they pass the lease and the floor as "input".
bool isInputVerb(const std::string& verb)
{
    static const std::set<std::string> verbs { "ping", "selftest", "move", "click", "drag", "down", "dragged",
        "up", "scroll", "key", "releaseModifiers", "swipe3", "chunk", "clip", "pf", "text" };
    return verbs.contains(verb);
}

/// The "t" of a small control packet, or none.
std::optional<std::string> verbOf(const QByteArray& packet)
{
    auto parsed = nlohmann::json::parse(packet.begin(), packet.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    auto t = parsed.find("t");
    if (t == parsed.end() || !t->is_string())
        return std::nullopt;
    return t->get<std::string>();
}

/// Sleeps on the main loop for `seconds`; a cancelled sleep counts as finished.
QCoro::Task<void> pause(double seconds)
{
    try {
        co_await parlane::taskSleep(seconds);
    } catch (...) {
    }
}

} // namespace

std::shared_ptr<AdmissionLeg> AdmissionLeg::create(
    std::shared_ptr<parlane::Room> room, std::shared_ptr<LegPublisher> publisher, Options options)
{
    std::shared_ptr<AdmissionLeg> leg(
        new AdmissionLeg(std::move(room), std::move(publisher), std::move(options)));
    if (leg->room_)
        leg->room_->add(leg);
    return leg;
}

AdmissionLeg::AdmissionLeg(
    std::shared_ptr<parlane::Room> room, std::shared_ptr<LegPublisher> publisher, Options options)
    : o_(std::move(options))
    , room_(std::move(room))
    , publisher_(publisher ? std::move(publisher) : std::make_shared<LegPublisher>())
{
    if (!o_.floor)
        o_.floor = &Floor::shared();
    if (!o_.lease)
        o_.lease = &HostLease::shared();
    if (!o_.roster)
        o_.roster = &LegRoster::shared();
    if (!o_.seats)
        o_.seats = &MacSeatRegistry::shared();
    if (!o_.ledger)
        o_.ledger = &SessionAdmission::ManualOpenLedger::shared();
    AdmissionGate::Context context { .floor = *o_.floor,
        .lease = *o_.lease,
        .refusedFloor = refusedFloor_,
        .leaseDrops = leaseDrops_,
        .seats = *o_.seats,
        .leaseEnabled = [this] { return leaseOn(); },
        // Every leg's viewers and this room's, one per device (a device's seats count once).
        .devicesAcrossLegs =
            [this] {
                std::set<std::string> devices;
                for (const auto& viewer : o_.roster->everyone())
                    devices.insert(SessionAdmission::viewingDeviceKey(viewer.id, *o_.seats));
                for (const auto& id : viewersInRoom())
                    devices.insert(SessionAdmission::viewingDeviceKey(id, *o_.seats));
                return static_cast<int>(devices.size());
            },
        .log = [this](const std::string& line) { plog(line); },
        .leaseChanged =
            [this] {
                if (o_.leaseChanged)
                    o_.leaseChanged();
            },
        // Keys the former holder still held are let go before the new holder drives.
        .releaseModifiers = [this](const std::string& reason) { publisher_->releaseModifiers(reason); } };
    gate_ = std::make_unique<AdmissionGate>(std::move(context));
}

AdmissionLeg::~AdmissionLeg() = default;

void AdmissionLeg::plog(const std::string& text) const
{
    log("[" + o_.legName + "] " + text);
    if (o_.logTap)
        o_.logTap(text);
}

bool AdmissionLeg::leaseOn() const
{
    return o_.leaseEnabled ? o_.leaseEnabled() : HostLease::enabled();
}

bool AdmissionLeg::multiViewerOn() const
{
    return o_.multiViewer ? o_.multiViewer() : SessionAdmission::MultiViewerPolicy::isEnabled();
}

std::vector<std::string> AdmissionLeg::viewersInRoom() const
{
    std::vector<std::string> result;
    if (!room_)
        return result;
    for (const auto& [identity, participant] : room_->remoteParticipants()) {
        if (!SessionAdmission::isHostLeg(identity.stringValue()))
            result.push_back(identity.stringValue());
    }
    std::sort(result.begin(), result.end());
    return result;
}

void AdmissionLeg::sendControl(const QByteArray& payload, const std::vector<std::string>& to)
{
    if (o_.outbox) {
        o_.outbox(payload, to);
        return;
    }
    if (!room_ || publisher_->stopped())
        return;
    std::vector<parlane::ParticipantIdentity> destinations;
    for (const auto& id : to)
        destinations.emplace_back(id);
    auto room = room_;
    std::weak_ptr<AdmissionLeg> weak = weak_from_this();
    parlane::detachedDiscarding(
        [room, payload, destinations, weak](parlane::CancelToken) -> QCoro::Task<void> {
            std::string failure;
            try {
                co_await room->localParticipant()->publish(
                    payload, parlane::DataPublishOptions(std::nullopt, destinations, "control", true));
            } catch (const std::exception& error) {
                failure = error.what();
            } catch (...) {
                failure = "unknown error";
            }
            // A send that fails is not retried; the next state message supersedes it.
            if (!failure.empty()) {
                if (auto leg = weak.lock())
                    leg->plog("control: a " + std::to_string(payload.size()) + "-byte message was not sent ("
                        + failure + ")");
            }
        });
}

QCoro::Task<void> AdmissionLeg::sendControlAndWait(
    QByteArray payload, std::vector<std::string> to, std::chrono::milliseconds bound)
{
    if (o_.outbox) {
        o_.outbox(payload, to);
        co_return;
    }
    if (!room_ || publisher_->stopped())
        co_return;
    std::vector<parlane::ParticipantIdentity> destinations;
    for (const auto& id : to)
        destinations.emplace_back(id);
    auto room = room_;
    std::weak_ptr<AdmissionLeg> weak = weak_from_this();
    std::string failure;
    // Named locals, never temporaries inside an await (g++ 12 may destroy those twice).
    auto body = [room, payload, destinations](parlane::CancelToken) -> QCoro::Task<void> {
        const parlane::DataPublishOptions options(std::nullopt, destinations, "control", true);
        auto publishing = room->localParticipant()->publish(payload, options);
        co_await std::move(publishing);
    };
    const std::string label = "control send";
    try {
        auto timed = parlane::withTimeout(bound, body, parlane::CancelToken {}, label);
        co_await std::move(timed);
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!failure.empty()) {
        if (auto leg = weak.lock())
            leg->plog("control: a " + std::to_string(payload.size()) + "-byte message to "
                + (to.empty() ? std::string("everyone") : to.front()) + " was not confirmed sent (" + failure
                + ")");
        co_return;
    }
    // Written here is not yet delivered: the media server relays it, and a removal asked of the
    // server at once can overtake it. A moment for the relay, then the caller goes on.
    auto relay = parlane::taskSleep(kRelayGrace);
    co_await std::move(relay);
}

void AdmissionLeg::announce(const QByteArray& payload)
{
    sendControl(payload);
    o_.roster->sendToOthers(this, payload);
}

void AdmissionLeg::send(const std::vector<ControlOut>& out)
{
    for (const auto& item : out) {
        if (item.allLegs)
            announce(item.payload);
        else
            sendControl(item.payload, item.to);
    }
}

void AdmissionLeg::deafEnter(const std::string& name)
{
    deaf_.enter(name, uptimeNow());
}

void AdmissionLeg::deafExit()
{
    deaf_.exit();
}

void AdmissionLeg::reportToRoster(const std::optional<std::string>& leaving)
{
    if (!updateRoster(leaving))
        return;
    // A crop that suits a single viewer goes as soon as a second one watches on any leg.
    if (o_.roster->everyone().size() > 1)
        publisher_->clearCropForCompany();
}

bool AdmissionLeg::updateRoster(const std::optional<std::string>& leaving)
{
    // A retired leg stays out of the roster: departures reported while it leaves its room (or
    // later) must not bring it back with viewers that are gone.
    std::lock_guard rosterGuard(rosterLock_);
    if (retired_)
        return false;
    std::vector<LegViewer> viewers;
    if (room_) {
        for (const auto& [identity, participant] : room_->remoteParticipants()) {
            if (SessionAdmission::isHostLeg(identity.stringValue()) || identity.stringValue() == leaving)
                continue;
            viewers.push_back(
                LegViewer { identity.stringValue(), participant->name().value_or(""), o_.legName });
        }
    }
    std::sort(viewers.begin(), viewers.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::weak_ptr<AdmissionLeg> weak = weak_from_this();
    auto poke = [weak] {
        if (auto leg = weak.lock())
            leg->broadcastOccupants();
    };
    auto send = [weak](const QByteArray& data) {
        if (auto leg = weak.lock())
            leg->sendControl(data);
    };
    auto drop = [weak](std::string identity, bool force) -> QCoro::Task<std::optional<std::string>> {
        auto leg = weak.lock();
        if (!leg)
            co_return std::optional<std::string>("notPresent");
        if (!force && leg->o_.floor->isActiveHolder(identity))
            co_return std::optional<std::string>("floor");
        const auto remover = ParticipantRemoval::remover();
        if (!remover || !remover->remove)
            co_return std::optional<std::string>("unsupported");
        const std::string roomName = leg->room_ ? leg->room_->name().value_or("") : "";
        co_return co_await remover->remove(leg->o_.connectedURL, roomName, identity);
    };
    auto tell = [weak](std::string identity, QByteArray data) -> QCoro::Task<void> {
        auto leg = weak.lock();
        if (!leg)
            co_return;
        std::vector<std::string> to(1, std::move(identity));
        auto sending = leg->sendControlAndWait(std::move(data), std::move(to), noticeBound);
        co_await std::move(sending);
    };
    o_.roster->update(this, std::move(viewers), poke, send, drop, tell);
    return true;
}

void AdmissionLeg::retire()
{
    std::lock_guard rosterGuard(rosterLock_);
    retired_ = true;
    o_.roster->remove(this);
}

void AdmissionLeg::resendOccupants()
{
    broadcastOccupants(true);
}

void AdmissionLeg::broadcastOccupants(bool always)
{
    // One send at a time, from reading the room to the outbox: the room's notices and the main
    // loop both send, and neither may take the other's send for its own (a burst would lose its
    // list, or get it after its clipboard note) nor put an older list after a newer one.
    std::lock_guard guard(occupantsLock_);
    const auto viewers = viewersInRoom();
    const std::set<std::string> excluding(viewers.begin(), viewers.end());
    const std::string codec = publisher_->videoCodec();
    const auto elsewhere = o_.roster->elsewhere(this, excluding);
    const std::string text = Occupants::stateJSON(viewers, codec, publisher_->declaredH265(), elsewhere);
    if (!always && text == lastOccupants_)
        return;
    lastOccupants_ = text;
    sendControl(bytes(text));
    std::string line = "occupants: " + std::to_string(viewers.size()) + " viewer(s) on " + codec;
    if (!elsewhere.empty()) {
        std::string others;
        for (const auto& viewer : elsewhere)
            others += (others.empty() ? "" : ",") + viewer.leg + ":" + viewer.id;
        line += ", " + std::to_string(elsewhere.size()) + " on another path (" + others + ")";
    }
    plog(line);
}

// ---- Joins ----

void AdmissionLeg::adoptPresentParticipants()
{
    if (!room_)
        return;
    for (const auto& [identity, participant] : room_->remoteParticipants()) {
        if (auto id = identityOf(participant)) {
            std::lock_guard guard(rejoinLock_);
            rejoin_.greeted.insert(*id);
        }
        notePerViewer(participant, true);
    }
    reportToRoster();
    announceRoomState();
}

void AdmissionLeg::roomParticipantDidConnect(
    parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>& p)
{
    deafEnter("participantDidConnect");
    viewerPresent(p, false);
    deafExit();
}

void AdmissionLeg::viewerPresent(
    const std::shared_ptr<parlane::RemoteParticipant>& participant, bool alreadyInRoom)
{
    if (auto id = identityOf(participant)) {
        const auto attributes = participant->attributes();
        auto mark = attributes.find("kovra.announce");
        std::lock_guard guard(rejoinLock_);
        rejoin_.greeted.insert(*id);
        if (mark != attributes.end() && !mark->second.empty())
            rejoin_.lastMark[*id] = mark->second;
    }
    notePerViewer(participant, alreadyInRoom);
    reportToRoster();
    announceRoomState();
}

void AdmissionLeg::notePerViewer(
    const std::shared_ptr<parlane::RemoteParticipant>& participant, bool alreadyInRoom)
{
    const std::string identity = identityOf(participant).value_or("?");
    const auto metadata = participant ? participant->metadata() : std::nullopt;
    const auto attributes = participant ? participant->attributes() : ParticipantAttributes {};
    const SessionKind kind = SessionAdmission::kind(identity, metadata, attributes);
    const bool probe = SessionAdmission::isProbe(identity, attributes);
    plog(std::string(alreadyInRoom ? "viewer already in room at connect: " : "viewer joined: ") + identity
        + " [" + std::string(rawValue(kind)) + (probe ? ", probe" : "") + "]");
    admit(identity, kind, alreadyInRoom);
    if (!alreadyInRoom)
        takeOverOtherLegs(identity, kind, metadata);
    if (participant && participant->sid())
        o_.seats->noteJoined(identity, participant->sid()->stringValue(), metadata, unixNow());
    claimHeldFitOnJoin(identity);
    publisher_->noteJoined(identity, alreadyInRoom);
}

void AdmissionLeg::admit(const std::string& joiner, SessionKind kind, bool alreadyInRoom)
{
    std::map<std::string, SessionKind> present;
    if (room_) {
        for (const auto& [identity, participant] : room_->remoteParticipants()) {
            const auto& id = identity.stringValue();
            if (!id.empty())
                present[id] = SessionAdmission::kind(id, participant->metadata(), participant->attributes());
        }
    }
    present[joiner] = kind;
    const bool automatic = SessionAdmission::isAutomaticJoin(joiner);
    auto evicted = SessionAdmission::evictions(joiner, kind, present, automatic, multiViewerOn());
    if (alreadyInRoom) {
        // Participants that were already together are not evicted from one another at connect
        // time; only a QA session stands down.
        const bool standsDown
            = kind == SessionKind::qa && std::find(evicted.begin(), evicted.end(), joiner) != evicted.end();
        evicted = standsDown ? std::vector<std::string> { joiner } : std::vector<std::string> {};
    }
    if (evicted.empty())
        return;
    const std::string kindText(rawValue(kind));
    const auto remover = ParticipantRemoval::remover();
    if (!remover || !remover->remove) {
        plog("admission: " + std::to_string(evicted.size()) + " connection(s) should leave for '" + joiner
            + "' [" + kindText + "] but this build installed no remover — NOT enforced");
        return;
    }
    const std::string roomName = room_ ? room_->name().value_or("") : "";
    const std::string url = o_.connectedURL;
    for (const auto& identity : evicted) {
        const auto reason = SessionAdmission::reason(identity, joiner, kind, automatic);
        publisher_->markDeparting(identity);
        plog("admission: removing '" + identity + "' — " + std::string(SessionAdmission::rawValue(reason))
            + " (joiner '" + joiner + "' [" + kindText + (automatic ? ", automatic" : ", manual") + "])");
        const nlohmann::json message
            = { { "t", "evicted" }, { "reason", std::string(SessionAdmission::rawValue(reason)) },
                  { "message", std::string(SessionAdmission::message(reason)) }, { "by", joiner },
                  { "kind", kindText } };
        const QByteArray notice
            = bytes(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        auto self = shared_from_this();
        // The notice first, the removal once it is out: otherwise the removal overtakes it and
        // the viewer never learns why its session ended.
        parlane::detachedDiscarding([self, remover = *remover, url, roomName, identity, notice](
                                        parlane::CancelToken) -> QCoro::Task<void> {
            std::vector<std::string> to(1, identity);
            auto sending = self->sendControlAndWait(notice, std::move(to), noticeBound);
            co_await std::move(sending);
            auto failure = co_await remover.remove(url, roomName, identity);
            if (!failure) {
                self->plog(
                    "admission: server accepted removal of '" + identity + "' from '" + roomName + "'");
            } else {
                self->publisher_->unmarkDeparting(identity);
                self->plog("admission: '" + identity + "' NOT removed — " + *failure);
            }
        });
    }
}

void AdmissionLeg::takeOverOtherLegs(
    const std::string& joiner, SessionKind kind, const std::optional<std::string>& metadata)
{
    const double now = unixNow();
    bool freshManual = false;
    if (SessionAdmission::isFreshManualJoin(joiner, metadata, now))
        freshManual = o_.ledger->consume(SessionAdmission::manualOpenKey(joiner, metadata), now);
    const auto inRoom = viewersInRoom();
    std::set<std::string> excluding(inRoom.begin(), inRoom.end());
    excluding.insert(joiner);
    std::vector<std::string> elsewhere;
    for (const auto& viewer : o_.roster->elsewhere(this, excluding))
        elsewhere.push_back(viewer.id);
    const auto targets
        = SessionAdmission::crossLegEvictions(joiner, kind, freshManual, elsewhere, multiViewerOn());
    if (targets.empty()) {
        if (!elsewhere.empty())
            plog("admission: '" + joiner + "' joined with " + std::to_string(elsewhere.size())
                + " viewer(s) on another path; they stay ("
                + (freshManual ? "a policy exception applies"
                               : "this join is not provably a person's fresh open")
                + ")");
        return;
    }
    for (const auto& target : targets) {
        auto drop = o_.roster->dropper(target, this);
        if (!drop)
            continue;
        const auto seen = o_.roster->firstSeen(target);
        plog("admission: '" + joiner + "' is a person's fresh open, so '" + target
            + "' on another path is ending (the newest device's open wins over an older path)");
        publisher_->markDeparting(target);
        auto self = shared_from_this();
        parlane::detachedDiscarding([self, drop, target, seen](parlane::CancelToken) -> QCoro::Task<void> {
            if (self->o_.roster->firstSeen(target) != seen) {
                self->publisher_->unmarkDeparting(target);
                self->plog("admission: '" + target
                    + "' on another path was replaced before its removal ran; left alone");
                co_return;
            }
            auto failure = co_await drop(target, true);
            if (!failure) {
                self->plog("admission: server accepted removal of '" + target
                    + "' from another path (newest device wins)");
            } else {
                self->publisher_->unmarkDeparting(target);
                self->plog("admission: '" + target + "' on another path NOT removed — " + *failure);
            }
        });
    }
}

bool AdmissionLeg::claimsHeldFit(const std::string& joiner, const std::string& owner, MacSeatRegistry& seats)
{
    static const std::vector<std::string> prefixes { "mac-viewer", "lan-viewer", "cable-viewer",
        "rail-viewer" };
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return joiner.starts_with(p); }))
        return false;
    if (owner == joiner)
        return false;
    const std::string key = SessionAdmission::viewingDeviceKey(joiner, seats);
    if (key == joiner)
        return false;
    return SessionAdmission::viewingDeviceKey(owner, seats) == key;
}

void AdmissionLeg::claimHeldFitOnJoin(const std::string& joiner)
{
    const auto transit = publisher_->fitInTransit();
    if (!transit || !claimsHeldFit(joiner, transit->owner, *o_.seats))
        return;
    std::weak_ptr<AdmissionLeg> weak = weak_from_this();
    const uint64_t generation = transit->generation;
    parlane::detachedDiscarding([weak, joiner, generation](parlane::CancelToken) -> QCoro::Task<void> {
        auto leg = weak.lock();
        if (!leg)
            co_return;
        auto previous = co_await leg->publisher_->claimFitTransit(joiner, generation);
        if (previous)
            leg->plog("fitScreen: " + joiner + " joined as the same computer as " + *previous
                + " (both tokens went to one requester); it takes over the display kept for it — nothing is "
                  "rebuilt");
    });
}

void AdmissionLeg::beginQualityWarmup(const std::vector<std::string>& roster)
{
    std::size_t viewers = 0;
    std::size_t hosts = 0;
    for (const auto& id : roster)
        (SessionAdmission::isHostLeg(id) ? hosts : viewers) += 1;
    if (!publisher_->viewerChoseQuality() && viewers == 1) {
        uint64_t generation = 0;
        {
            std::lock_guard guard(warmupLock_);
            generation = ++warmupGeneration_; // cancels a pending end
        }
        publisher_->setQuality(1920, 0);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", o_.warmupSeconds);
        plog("warmup: opening at 1920px long edge for " + std::string(seconds) + "s, then native");
        std::weak_ptr<AdmissionLeg> weak = weak_from_this();
        parlane::Executor::main().postAfter(
            std::chrono::milliseconds(static_cast<int64_t>(o_.warmupSeconds * 1000)), [weak, generation] {
                auto leg = weak.lock();
                if (!leg)
                    return;
                {
                    std::lock_guard guard(leg->warmupLock_);
                    if (leg->warmupGeneration_ != generation)
                        return;
                }
                if (leg->publisher_->viewerChoseQuality())
                    return;
                leg->publisher_->setQuality(0, 0);
                leg->plog("warmup: → native");
            });
    } else if (viewers == 0 && hosts > 0) {
        plog("warmup: skipped, the room holds only this host's own publisher legs (" + std::to_string(hosts)
            + "), no viewer");
    }
}

QByteArray AdmissionLeg::clipNote() const
{
    const nlohmann::json note = { { "t", "clipnote" }, { "snap", true }, { "p", false }, { "c", false },
        { "n", publisher_->pasteboardChangeCount() } };
    return bytes(note.dump());
}

void AdmissionLeg::announceRoomState()
{
    sendControl(bytes(o_.floor->stateJSON()));
    if (leaseOn())
        sendControl(bytes(o_.lease->stateJSON()));
    // The burst carries the list in its place even when another leg's roster change sent the same
    // text a moment before, ahead of the floor.
    resendOccupants();
    std::vector<std::string> roster;
    if (room_) {
        for (const auto& [identity, participant] : room_->remoteParticipants())
            roster.push_back(identity.stringValue());
    }
    beginQualityWarmup(roster);
    sendControl(clipNote());
    std::weak_ptr<AdmissionLeg> weak = weak_from_this();
    auto publisher = publisher_;
    parlane::detachedDiscarding([publisher](parlane::CancelToken) -> QCoro::Task<void> {
        co_await publisher->sendDisplays("a viewer joined");
        co_await publisher->sendHostInfo();
        co_await publisher->sendHostState();
    });
    parlane::detachedDiscarding([weak](parlane::CancelToken) -> QCoro::Task<void> {
        co_await pause(2.0);
        auto leg = weak.lock();
        if (leg && !leg->publisher_->stopped() && !leg->viewersInRoom().empty())
            co_await leg->publisher_->sendDisplays("2 s after a viewer joined");
    });
    parlane::Executor::main().postAfter(std::chrono::milliseconds(700), [weak] {
        if (auto leg = weak.lock())
            leg->publisher_->refreshFrontApp();
    });
    publisher_->roomStateAnnounced();
}

void AdmissionLeg::resendJoinHandshake()
{
    if (publisher_->stopped())
        return;
    sendControl(bytes(o_.floor->stateJSON()));
    if (leaseOn())
        sendControl(bytes(o_.lease->stateJSON()));
    resendOccupants(); // the rejoined viewer gets the list even when it did not change
    publisher_->refit("a viewer rejoined");
    auto publisher = publisher_;
    parlane::detachedDiscarding([publisher](parlane::CancelToken) -> QCoro::Task<void> {
        co_await publisher->sendDisplays("a viewer rejoined");
        co_await publisher->sendHostInfo();
        co_await publisher->sendHostState();
    });
    sendControl(clipNote());
    std::weak_ptr<AdmissionLeg> weak = weak_from_this();
    parlane::detachedDiscarding([weak](parlane::CancelToken) -> QCoro::Task<void> {
        co_await pause(2.0);
        auto leg = weak.lock();
        if (leg && !leg->publisher_->stopped() && !leg->viewersInRoom().empty())
            co_await leg->publisher_->sendDisplays("2 s after a viewer rejoined");
    });
    parlane::Executor::main().postAfter(std::chrono::milliseconds(700), [weak] {
        auto leg = weak.lock();
        if (leg && !leg->publisher_->stopped() && !leg->viewersInRoom().empty())
            leg->publisher_->refreshFrontApp();
    });
}

void AdmissionLeg::roomParticipantDidUpdateAttributes(parlane::Room&,
    const std::shared_ptr<parlane::Participant>& participant,
    const std::map<std::string, std::string>& changed)
{
    const auto id = identityOf(participant);
    if (!id)
        return;
    bool rejoined = false;
    {
        std::lock_guard guard(rejoinLock_);
        rejoined = rejoin_.isRejoin(*id, changed);
    }
    if (rejoined) {
        deafEnter("didUpdateAttributes");
        plog("rejoin: " + *id + " announced itself again; resending the join handshake");
        // Keys the viewer held before it dropped out may never see their key-up.
        publisher_->releaseModifiers("viewer rejoined: " + *id);
        resendJoinHandshake();
        deafExit();
    }
}

// ---- Control packets ----

void AdmissionLeg::roomParticipantDidReceiveData(parlane::Room&,
    const std::shared_ptr<parlane::RemoteParticipant>& p, const std::string& data, const std::string& topic,
    parlane::EncryptionType)
{
    if (topic != "control" || !o_.readsControlPackets)
        return;
    handleControlPacket(p, QByteArray(data.data(), static_cast<qsizetype>(data.size())));
}

void AdmissionLeg::handleControlPacket(
    const std::shared_ptr<parlane::RemoteParticipant>& participant, const QByteArray& packet)
{
    // Only what the server stamped on the packet names its sender.
    ControlSender sender;
    sender.identity = identityOf(participant);
    if (participant) {
        sender.name = participant->name().value_or("");
        sender.metadata = participant->metadata();
        sender.attributes = participant->attributes();
    }
    const double now = uptimeNow();
    const auto epoch = static_cast<int64_t>(unixNow());
    if (Floor::parseAction(packet)) {
        auto result = gate_->floorMessage(sender, packet, now, epoch);
        send(result.out);
        return;
    }
    const auto verb = verbOf(packet);
    if (!verb)
        return;
    AdmissionGate::Result result = isInputVerb(*verb) ? gate_->input(sender, packet, now, epoch)
                                                      : gate_->verb(sender, *verb, now, epoch);
    send(result.out);
    if (result.execute)
        publisher_->executeControl(*verb, packet);
}

// ---- Departures ----

void AdmissionLeg::roomParticipantDidDisconnect(
    parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>& p)
{
    deafEnter("participantDidDisconnect");
    participantLeft(p);
    deafExit();
}

void AdmissionLeg::participantLeft(const std::shared_ptr<parlane::RemoteParticipant>& participant)
{
    const auto leaver = identityOf(participant);
    if (leaver) {
        std::lock_guard guard(rejoinLock_);
        rejoin_.greeted.erase(*leaver);
        rejoin_.lastMark.erase(*leaver);
        if (participant->sid())
            o_.seats->noteLeft(*leaver, participant->sid()->stringValue(), unixNow());
    }
    // The room may still list the leaver while its departure is reported.
    std::vector<std::string> remaining = viewersInRoom();
    std::erase(remaining, leaver.value_or(""));
    reportToRoster(leaver);
    resendOccupants();
    if (!leaver)
        return;
    floorOnDisconnect(*leaver);

    const bool stillHere = publisher_->deviceStillHere(*leaver, *leaver);
    if (!stillHere)
        publisher_->releaseDepartedDeviceScreen(*leaver);
    publisher_->displayModeAfterDeparture(*leaver, o_.roster->everyone().empty() && remaining.empty());
    const bool legEmpty = remaining.empty();
    if (stillHere) {
        // The device has another seat: give it a grace before its screen goes.
        std::weak_ptr<AdmissionLeg> weak = weak_from_this();
        const std::string who = *leaver;
        parlane::detachedDiscarding([weak, who, legEmpty](parlane::CancelToken) -> QCoro::Task<void> {
            auto grace = [&] {
                auto leg = weak.lock();
                return leg ? leg->o_.departureGrace : 0.0;
            }();
            co_await pause(grace);
            auto leg = weak.lock();
            if (!leg || leg->publisher_->deviceStillHere(who, std::nullopt))
                co_return;
            if (leg->publisher_->releaseScreenHeldFor(who, "the device that asked for it left"))
                leg->plog("clientScreen: no seat of " + who + " is left on any path; its screen goes");
            if (legEmpty && leg->viewersInRoom().empty())
                leg->lastViewerLeft(std::nullopt);
        });
    } else if (legEmpty) {
        lastViewerLeft(*leaver);
    }
}

void AdmissionLeg::lastViewerLeft(const std::optional<std::string>& leaver)
{
    publisher_->lastViewerLeftThisLeg(leaver);
    if (o_.roster->everyone().empty())
        o_.floor->resetForEmptyRoom();
    auto self = shared_from_this();
    parlane::detachedDiscarding(
        [self](parlane::CancelToken) -> QCoro::Task<void> { co_await self->tearDownSecondaries(); });
}

std::optional<std::pair<double, std::string>> AdmissionLeg::deafCallback() const
{
    return deaf_.current();
}

void AdmissionLeg::floorOnDisconnect(const std::string& identity)
{
    refusedFloor_.admitted(identity);
    if (o_.floor->onDisconnect(identity) == Floor::Outcome::changed) {
        plog("floor: released — holder " + identity + " left");
        announce(bytes(o_.floor->stateJSON()));
    }
    if (!leaseOn())
        return;
    const bool freed = o_.lease->leave(identity);
    o_.lease->forget(identity);
    const std::string key = SessionAdmission::viewingDeviceKey(identity, *o_.seats);
    std::vector<std::string> others;
    for (const auto& viewer : o_.roster->everyone())
        others.push_back(viewer.id);
    for (const auto& id : viewersInRoom())
        others.push_back(id);
    const bool deviceLeft = std::none_of(others.begin(), others.end(), [&](const std::string& other) {
        return other != identity && SessionAdmission::viewingDeviceKey(other, *o_.seats) == key;
    });
    if (deviceLeft)
        o_.lease->forgetDevice(key);
    if (freed) {
        const auto gen = o_.lease->state().gen;
        plog("lease: free (gen " + std::to_string(gen) + ") — holder " + identity
            + " left; nothing wakes by itself");
        announce(bytes(o_.lease->stateJSON()));
        scheduleLoneSeatCheck(gen);
    }
    if (o_.leaseChanged)
        o_.leaseChanged();
}

void AdmissionLeg::scheduleLoneSeatCheck(int64_t gen)
{
    std::weak_ptr<AdmissionLeg> weak = weak_from_this();
    parlane::Executor::main().postAfter(
        std::chrono::milliseconds(static_cast<int64_t>(std::llround(o_.loneSeatSettle * 1000))), [weak, gen] {
            if (auto leg = weak.lock())
                leg->loneSeatCheck(gen);
        });
}

void AdmissionLeg::loneSeatCheck(int64_t gen)
{
    if (!leaseOn() || publisher_->stopped())
        return;
    const auto state = o_.lease->state();
    if (state.gen != gen || state.device)
        return;
    std::set<std::string> candidates;
    for (const auto& viewer : o_.roster->everyone())
        candidates.insert(viewer.id);
    for (const auto& id : viewersInRoom())
        candidates.insert(id);
    std::erase_if(
        candidates, [](const std::string& id) { return id.starts_with(SessionAdmission::probePrefix); });
    const auto yielded = o_.lease->yieldedDevices();
    const auto hidden = publisher_->hiddenSeats();
    std::vector<HostLease::Visible> visible;
    std::set<std::string> devices;
    for (const auto& id : candidates) {
        if (hidden.contains(id))
            continue;
        const std::string device = SessionAdmission::viewingDeviceKey(id, *o_.seats);
        if (yielded.contains(device))
            continue;
        visible.push_back(
            HostLease::Visible { id, device, !id.starts_with(SessionAdmission::qaIdentityPrefix) });
        devices.insert(device);
    }
    const auto grant = HostLease::loneSeatGrant(visible);
    if (!grant) {
        plog("lease: free and " + std::to_string(devices.size())
            + " devices with a visible window; waiting for a claim (C8)");
        return;
    }
    std::string name;
    if (room_) {
        for (const auto& [identity, participant] : room_->remoteParticipants()) {
            if (identity.stringValue() == grant->second)
                name = participant->name().value_or("");
        }
    }
    const double now = uptimeNow();
    if (!o_.lease->hostGrant(grant->first, grant->second, name, gen, now))
        return;
    std::vector<ControlOut> out;
    char settle[16];
    std::snprintf(settle, sizeof settle, "%.0f", o_.loneSeatSettle);
    gate_->leaseMoved("the only device with a visible window after the holder left (C8, "
            + std::string(settle) + " s settle)",
        now, static_cast<int64_t>(unixNow()), out);
    send(out);
}

QCoro::Task<void> AdmissionLeg::tearDownSecondaries()
{
    if (!viewingAll_ && secondaries_.empty())
        co_return;
    viewingAll_ = false;
    auto taken = std::move(secondaries_);
    secondaries_.clear();
    for (auto& [display, stream] : taken) {
        publisher_->dropCurtain("the session ended");
        auto room = stream.room.lock();
        if (stream.publication && room) {
            try {
                co_await room->localParticipant()->unpublish(stream.publication, true);
            } catch (...) {
                // The stream is stopped anyway.
            }
        }
        if (stream.stop)
            co_await stream.stop();
    }
}

} // namespace kovra
