// What a leg's messaging, viewer tracking and room-event types need of the leg's publisher: its
// room, names, shared capture, admission and injector, and the few publisher operations they
// trigger. Every member has a harmless default, so a leg (or a test) fills only what it has.
#pragma once

#include "engine/log/engine_log.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace parlane {
class Room;
} // namespace parlane

namespace kovra {

class AdmissionLeg;
class ScreenStreamer;

/// Callable from any thread unless said otherwise; implementations must not block.
class PublisherLeg {
public:
    virtual ~PublisherLeg() = default;

    // --- identity and shared parts ---
    /// "lan", "relay", "rail" or "cable"; every leg log line starts with "[" + name + "] ".
    virtual std::string legName() { return "lan"; }
    /// The leg's media room; none before the run made it.
    virtual std::shared_ptr<parlane::Room> legRoom() { return nullptr; }
    /// The media-server address the leg joined ("" before).
    virtual std::string connectedURL() { return {}; }
    virtual std::shared_ptr<ScreenStreamer> sharedStreamer() { return nullptr; }
    virtual std::shared_ptr<AdmissionLeg> admissionLeg() { return nullptr; }
    /// True once the leg left its room for good; outbox items are then discarded.
    virtual bool stopped() { return false; }
    /// One leg line on the engine log: "[" + leg name + "] " + text (the log escapes control
    /// characters, so viewer text never breaks a line).
    virtual void plog(const std::string& text) { log("[" + legName() + "] " + text); }

    // --- codec state ---
    virtual std::string videoCodec() { return "h264"; }
    virtual std::set<std::string> declaredH265() { return {}; }
    /// The capability words of the "displays" message.
    virtual std::vector<std::string> advertisedCaps() { return {}; }
    /// Re-decides the leg's codec without the excluded identity.
    virtual void reconcileCodec(const std::optional<std::string>& /*excluding*/) { }
    /// Forgets a leaver's codec declarations and join time.
    virtual void forgetViewerCodec(const std::string& /*identity*/) { }

    // --- publishing, statistics and capture ---
    /// The room left the connected state: the screen track must be published again.
    virtual void markUnpublished() { }
    /// The leg's audience for the shared congestion report.
    virtual void reportCongestion(int /*audience*/) { }
    /// The room-state announcement's congestion memory for `audience` viewers, then the report.
    virtual void recallCongestion(int audience) { reportCongestion(audience); }
    virtual void reconcileStatsPark(
        const std::optional<std::string>& /*excluding*/, const std::string& /*why*/)
    {
    }
    /// Re-fits the shared capture to the viewers.
    virtual void refit(const std::string& /*reason*/) { }
    /// The shared capture forgets what a leaver set (crop, hidden pointer, window size), or hands
    /// it to the same device's other seat.
    virtual void viewerLeftCapture(const std::string& /*leaver*/, const std::optional<std::string>& /*seat*/)
    {
    }

    // --- input ---
    virtual void releaseModifiers(const std::string& /*reason*/) { }
    /// Input follows the captured display again (the viewer's display choice is dropped).
    virtual void clearFocusOverride() { }

    // --- the host controller's callbacks ---
    virtual void viewersChanged(int /*count*/) { }
    virtual void watchersChanged(int /*count*/) { }

    // --- host facts for the announcements ---
    /// The "hoststate" message now; none sends nothing.
    virtual std::optional<nlohmann::json> hostStatePayload() { return std::nullopt; }
    /// The last viewer of the leg left: open tunnels closed, quality latch cleared.
    virtual void noViewersLeft() { }
    /// A participant left: the window teleports it owned end.
    virtual void coherenceParticipantLeft(const std::string& /*identity*/) { }
    /// The cable picture of a leaver ends.
    virtual void endCableDisplayFor(const std::string& /*identity*/) { }
};

} // namespace kovra
