#include "engine/publisher/host_announcements.h"

#include "engine/admission/admission_leg.h"
#include "engine/control/displays_handshake.h"
#include "engine/log/engine_log.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/support/task_helpers.h"
#include "parlane/types/data_publish_options.h"

#include <QSysInfo>

#include <algorithm>
#include <stdexcept>

namespace kovra {

namespace {

QByteArray announcementBytes(const std::string& text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::optional<std::string> dumpedOrNone(const nlohmann::json& message)
{
    try {
        return message.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::string describeFailure(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

/// Sleeps; a cancelled sleep counts as finished.
QCoro::Task<void> announcementPause(double seconds)
{
    try {
        co_await parlane::taskSleep(seconds);
    } catch (...) {
    }
}

} // namespace

HostAnnouncements::DisplayChoice HostAnnouncements::chooseDisplays(
    const std::optional<std::vector<DisplayInfo>>& fresh, const std::vector<DisplayInfo>& lastKnown,
    const std::optional<DisplayInfo>& captured)
{
    if (fresh && !fresh->empty())
        return { *fresh, std::nullopt };
    if (!lastKnown.empty())
        return { lastKnown, "last known list" };
    if (captured && captured->id != 0)
        return { { *captured }, "captured display alone" };
    return { {}, "no list at all" };
}

nlohmann::json HostAnnouncements::displaysMessage(
    uint32_t current, const std::vector<std::string>& caps, const std::vector<DisplayInfo>& list)
{
    nlohmann::json displays = nlohmann::json::array();
    for (const auto& d : list)
        displays.push_back(d.toJson());
    return { { "t", "displays" }, { "current", current }, { "iv", 5 }, { "caps", caps },
        { "list", displays } };
}

nlohmann::json HostAnnouncements::cableOfferPayload(
    int port, const std::string& keyHex, int width, int height, int hz)
{
    return { { "t", "cableDisplay" }, { "on", true }, { "v", 1 }, { "port", port }, { "key", keyHex },
        { "w", width }, { "h", height }, { "hz", hz } };
}

std::shared_ptr<HostAnnouncements> HostAnnouncements::create(std::weak_ptr<PublisherLeg> leg,
    std::shared_ptr<ControlOutbox> outbox, std::shared_ptr<ViewerTracker> viewers)
{
    return create(std::move(leg), std::move(outbox), std::move(viewers), Options {});
}

std::shared_ptr<HostAnnouncements> HostAnnouncements::create(std::weak_ptr<PublisherLeg> leg,
    std::shared_ptr<ControlOutbox> outbox, std::shared_ptr<ViewerTracker> viewers, Options options)
{
    return std::shared_ptr<HostAnnouncements>(
        new HostAnnouncements(std::move(leg), std::move(outbox), std::move(viewers), std::move(options)));
}

HostAnnouncements::HostAnnouncements(std::weak_ptr<PublisherLeg> leg, std::shared_ptr<ControlOutbox> outbox,
    std::shared_ptr<ViewerTracker> viewers, Options options)
    : leg_(std::move(leg))
    , outbox_(std::move(outbox))
    , viewers_(std::move(viewers))
    , o_(std::move(options))
{
    std::weak_ptr<PublisherLeg> weakLeg = leg_;
    if (!o_.readDisplays) {
        o_.readDisplays = [weakLeg]() -> QCoro::Task<std::vector<DisplayInfo>> {
            auto leg = weakLeg.lock();
            auto streamer = leg ? leg->sharedStreamer() : nullptr;
            if (!streamer)
                throw std::runtime_error("the leg has no shared capture");
            auto listing = streamer->listDisplays();
            co_return co_await listing;
        };
    }
    if (!o_.displayRecord) {
        o_.displayRecord = [weakLeg](uint32_t id) -> std::optional<DisplayInfo> {
            auto leg = weakLeg.lock();
            auto streamer = leg ? leg->sharedStreamer() : nullptr;
            return streamer ? streamer->displayRecord(id) : std::nullopt;
        };
    }
    if (!o_.hostName) {
        o_.hostName = [] {
            const std::string name = QSysInfo::machineHostName().toStdString();
            return name.empty() ? std::string("My Mac") : name;
        };
    }
    o_.displayReads = std::max(1, o_.displayReads);
}

void HostAnnouncements::plog(const std::string& text)
{
    if (auto leg = leg_.lock())
        leg->plog(text);
}

std::vector<DisplayInfo> HostAnnouncements::lastKnownDisplays() const
{
    std::lock_guard guard(displaysLock_);
    return lastKnownDisplays_;
}

QCoro::Task<bool> HostAnnouncements::publishDirect(QByteArray data, std::vector<std::string> to)
{
    auto leg = leg_.lock();
    auto room = leg ? leg->legRoom() : nullptr;
    leg.reset();
    auto participant = room ? room->localParticipant() : nullptr;
    if (!participant)
        co_return false;
    std::vector<parlane::ParticipantIdentity> destinations;
    for (const auto& id : to)
        destinations.emplace_back(id);
    parlane::DataPublishOptions options(std::nullopt, std::move(destinations), "control", true);
    try {
        co_await participant->publish(std::move(data), std::move(options));
    } catch (...) {
        co_return false;
    }
    co_return true;
}

QCoro::Task<void> HostAnnouncements::publishOrThrow(std::shared_ptr<HostAnnouncements> self, QByteArray data)
{
    std::vector<std::string> everyone;
    auto publishing = self->publishDirect(std::move(data), std::move(everyone));
    const bool taken = co_await publishing;
    if (!taken)
        throw std::runtime_error("the room did not take it");
}

QCoro::Task<void> HostAnnouncements::sendDisplays(std::string reason)
{
    auto self = shared_from_this();
    std::shared_ptr<ScreenStreamer> streamer;
    std::vector<std::string> caps;
    if (auto leg = leg_.lock()) {
        streamer = leg->sharedStreamer();
        caps = leg->advertisedCaps();
    }
    const uint32_t current = streamer ? streamer->capturedDisplayID() : 0;
    streamer.reset();
    const std::optional<DisplayInfo> captured = current != 0 ? o_.displayRecord(current) : std::nullopt;
    const std::vector<DisplayInfo> lastKnown = lastKnownDisplays();

    std::optional<std::vector<DisplayInfo>> fresh;
    int failures = 0;
    const std::string of = " of " + std::to_string(o_.displayReads);
    for (int k = 1; k <= o_.displayReads; ++k) {
        std::exception_ptr failure;
        std::vector<DisplayInfo> list;
        try {
            auto reading = o_.readDisplays();
            list = co_await reading;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure && !list.empty()) {
            fresh = std::move(list);
            break;
        }
        ++failures;
        plog("displays: read " + std::to_string(k) + of
            + (failure ? " failed (" + describeFailure(failure) + ")" : " returned no displays"));
        if (k < o_.displayReads)
            co_await announcementPause(o_.readPause);
    }
    const DisplayChoice choice = chooseDisplays(fresh, lastKnown, captured);
    if (fresh) {
        std::lock_guard guard(displaysLock_);
        lastKnownDisplays_ = *fresh;
    }
    const auto text = dumpedOrNone(displaysMessage(current, caps, choice.list));
    if (!text) {
        plog("displays: NOT sent (" + reason + "): the payload did not serialize");
        co_return;
    }
    // One attempt bounded by the deadline and, when it fails, one more after a short pause.
    const QByteArray data = announcementBytes(*text);
    DisplaysHandshake::Log log = [self](const std::string& line) { self->plog(line); };
    DisplaysHandshake::Operation operation
        = [self, data](parlane::CancelToken) { return publishOrThrow(self, data); };
    auto publishing = DisplaysHandshake::publish(
        reason, o_.publishDeadline, o_.retryAfter, std::move(log), std::move(operation));
    const auto outcome = co_await publishing;
    const bool sent = !std::holds_alternative<DisplaysHandshake::NotSent>(outcome);
    if (!sent)
        co_return;
    std::string line = "displays: sent (" + reason + ") to " + std::to_string(viewers_->viewerIDs().size())
        + " viewer(s): list " + std::to_string(choice.list.size()) + ", caps " + std::to_string(caps.size());
    if (choice.fallback)
        line += ", FALLBACK (" + *choice.fallback + " after " + std::to_string(failures) + " failed read(s))";
    plog(line);
}

QCoro::Task<void> HostAnnouncements::resendDisplays(std::string reason)
{
    auto self = shared_from_this();
    std::shared_ptr<ScreenStreamer> streamer;
    {
        auto leg = leg_.lock();
        if (!leg || leg->stopped() || !viewers_->hasViewers())
            co_return;
        streamer = leg->sharedStreamer();
    }
    if (streamer)
        streamer->forgetCachedContent();
    streamer.reset();
    co_await sendDisplays(std::move(reason));
}

QCoro::Task<void> HostAnnouncements::sendHostInfo()
{
    auto self = shared_from_this();
    nlohmann::json message = nlohmann::json::object();
    message["t"] = "host";
    message["name"] = o_.hostName();
    const auto text = dumpedOrNone(message);
    if (!text)
        co_return;
    QByteArray data = announcementBytes(*text);
    std::vector<std::string> everyone;
    co_await publishDirect(std::move(data), std::move(everyone));
}

QCoro::Task<void> HostAnnouncements::sendHostState(std::optional<nlohmann::json> state)
{
    auto self = shared_from_this();
    if (!state) {
        if (auto leg = leg_.lock())
            state = leg->hostStatePayload();
    }
    if (!state)
        co_return;
    const auto text = dumpedOrNone(*state);
    if (!text)
        co_return;
    QByteArray data = announcementBytes(*text);
    std::vector<std::string> everyone;
    co_await publishDirect(std::move(data), std::move(everyone));
}

void HostAnnouncements::sendFrontApp(const std::optional<FrontApp>& app)
{
    if (!app || app->bundle.empty() || !viewers_->hasViewers())
        return;
    outbox_->enqueueControl({ { "t", "front" }, { "bundle", app->bundle }, { "name", app->name } });
}

void HostAnnouncements::announceWatchers(const std::optional<std::string>& excluding)
{
    auto leg = leg_.lock();
    if (!leg)
        return;
    const auto ids = viewers_->countedUnderLease(viewers_->viewerIdentities(excluding));
    const auto hidden = viewers_->notWatching();
    const auto watching
        = std::count_if(ids.begin(), ids.end(), [&](const auto& id) { return !hidden.contains(id); });
    leg->watchersChanged(static_cast<int>(watching));
}

void HostAnnouncements::roomStateAnnounced()
{
    auto leg = leg_.lock();
    if (!leg)
        return;
    const int n = static_cast<int>(viewers_->viewerIDs().size());
    // A joining viewer wakes a capture the host had put in standby.
    if (n > 0) {
        if (auto streamer = leg->sharedStreamer())
            streamer->setStandby(false);
    }
    leg->recallCongestion(n);
    leg->viewersChanged(n);
    announceWatchers(std::nullopt);
    viewers_->recordLegViewers(n);
    leg->refit("a viewer joined");
    leg->reconcileCodec(std::nullopt);
}

void HostAnnouncements::sendCableDisplay(const std::string& to, const nlohmann::json& message)
{
    // No destination would reach everyone in the room, and an offer carries its picture's key.
    auto text = dumpedOrNone(message);
    if (!text || to.empty())
        return;
    outbox_->enqueueTo(announcementBytes(*text), { to });
}

void HostAnnouncements::announceHostUpdate(const std::string& version, int inSeconds)
{
    outbox_->enqueueControl({ { "t", "hostUpdate" }, { "v", version }, { "in", std::max(0, inSeconds) } });
}

void HostAnnouncements::announceHostAway(const std::string& kind)
{
    outbox_->enqueueControl({ { "t", "hostAway" }, { "kind", kind } });
}

QCoro::Task<void> HostAnnouncements::displayAsked(uint32_t display)
{
    auto self = shared_from_this();
    std::shared_ptr<AdmissionLeg> admission;
    std::shared_ptr<ScreenStreamer> streamer;
    if (auto leg = leg_.lock()) {
        admission = leg->admissionLeg();
        streamer = leg->sharedStreamer();
    }
    if (admission)
        co_await admission->tearDownSecondaries();
    admission.reset();
    if (!streamer)
        co_return;
    if (streamer->capturedDisplayID() == display) {
        if (auto leg = leg_.lock())
            leg->clearFocusOverride();
        co_return;
    }
    std::string failure;
    try {
        co_await streamer->switchDisplay(display);
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown error";
    }
    streamer.reset();
    if (!failure.empty()) {
        plog("display switch error: " + failure);
        co_return;
    }
    if (auto leg = leg_.lock())
        leg->clearFocusOverride();
    std::string reason = "update";
    co_await sendDisplays(std::move(reason));
}

void HostAnnouncements::capturedDisplayChanged(uint32_t display)
{
    if (auto leg = leg_.lock())
        leg->clearFocusOverride();
    auto self = shared_from_this();
    parlane::detachedDiscarding([self, display](parlane::CancelToken) -> QCoro::Task<void> {
        std::string reason = "capture rebound to display " + std::to_string(display);
        co_await self->sendDisplays(std::move(reason));
        co_await self->sendHostState();
    });
    log("capture: rebound to display " + std::to_string(display)
        + "; viewer re-synced and input follows capture again");
}

std::function<void(uint32_t)> HostAnnouncements::rebindHandler()
{
    std::weak_ptr<HostAnnouncements> weak = weak_from_this();
    return [weak](uint32_t display) {
        if (auto self = weak.lock())
            self->capturedDisplayChanged(display);
    };
}

} // namespace kovra
