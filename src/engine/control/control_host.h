// What the control channel needs of the leg it serves: the leg's outbox, its viewers, its log,
// and the picture, codec, display and room controls the verbs reach. The leg's publisher
// implements it; tests implement it with fakes. Every method has a harmless default so a leg can
// plug in before it owns each facility. Called on the thread that delivers the leg's packets
// unless said otherwise; implementations must not block.
#pragma once

#include "engine/admission/admission_gate.h"
#include "parlane/types/connect_options.h"

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace parlane {
class Room;
} // namespace parlane

namespace kovra {

class CodecDeclarations;

class ControlHost {
public:
    virtual ~ControlHost() = default;

    // --- the leg ---
    virtual std::string legName() const { return "leg"; }
    /// One line of the leg log (the leg adds "[<leg>] ").
    virtual void log(const std::string& line) = 0;
    /// Reliable messages on topic "control": `to` empty means every viewer of this leg; allLegs
    /// also hands the payload to every other leg. Never blocks.
    virtual void send(const std::vector<ControlOut>& out) = 0;
    /// One lossy message on topic "control" to one identity; `payload` is built when the send
    /// runs (the clock reply stamps its leave time there).
    virtual void sendLossy(std::function<QByteArray()> payload, const std::string& to) = 0;
    /// Viewer identities in this leg's room, host legs left out.
    virtual std::vector<std::string> viewerIdentities() { return {}; }
    virtual int remoteParticipantCount() { return static_cast<int>(viewerIdentities().size()); }
    /// Viewer identities on every leg of this host.
    virtual std::vector<std::string> everyViewerAcrossLegs() { return viewerIdentities(); }
    /// Distinct viewing devices on every leg.
    virtual int viewingDevicesAcrossLegs() { return 1; }
    virtual bool injectionAllowed() { return true; }
    /// A packet arrived that the room could not attribute.
    virtual void noteUnannouncedSender() { }
    /// This leg heard driving input from the identity (the host-deaf and focus watches).
    virtual void noteDrivingInput(const std::string& /*identity*/) { }
    /// The focus watcher reports the caret again shortly after a click (main thread, weakly held).
    virtual void refreshCaretSoon() { }
    /// Serves the viewer-to-host and host-to-viewer speed probes.
    virtual void handleSpeedProbe(const QByteArray& /*packet*/) { }
    /// A download probe request; `sender` is the identity the server stamped, when there is one.
    virtual void handleSpeedProbeDown(
        const QByteArray& /*packet*/, const std::optional<std::string>& /*sender*/)
    {
    }

    // --- watchers ---
    /// The identities of this leg whose window is hidden; set/clear answer whether it changed.
    virtual bool isHidden(const std::string& /*identity*/) { return false; }
    virtual bool setHidden(const std::string& /*identity*/, bool /*hidden*/) { return false; }
    virtual size_t hiddenCount() { return 0; }
    /// Records whether Screen Sharing is in front on the viewer (none: forget); true when changed.
    virtual bool setScreenSharingInFront(const std::string& /*identity*/, std::optional<bool> /*inFront*/)
    {
        return false;
    }
    /// Tells the app how many viewers watch (capture idles while none does).
    virtual void announceWatchers() { }

    // --- the shared capture ---
    virtual bool isStandby() { return false; }
    virtual bool isCableParked() { return false; }
    virtual void setStandby(bool /*on*/) { }
    /// Sends the last captured frame again; false when capture has produced none.
    virtual bool pushOneFrame() { return false; }
    virtual void wakeAndRestart(const std::string& /*reason*/) { }
    virtual uint32_t capturedDisplayID() { return 0; }
    /// Long edge of the captured display in pixels (bounds viewer sizes); 0 when unknown.
    virtual int64_t displayLongEdge() { return 0; }
    virtual void setShowsCursor(bool /*on*/, const std::optional<std::string>& /*owner*/) { }
    /// The cable display's cursor follows the same switch (queued on the cable queue).
    virtual void setCableCursor(bool /*on*/) { }
    /// Normalised crop rectangle with the viewer's crop version.
    virtual void setCrop(double /*x*/, double /*y*/, double /*w*/, double /*h*/, int64_t /*v*/,
        const std::optional<std::string>& /*owner*/)
    {
    }
    /// With company the picture stays whole.
    virtual void clearCropForCompany() { }
    virtual void setConstantFPS(bool /*on*/) { }
    virtual void setFPS(int /*fps*/) { }
    virtual void noteViewerSize(const std::string& /*key*/, int64_t /*longEdge*/) { }
    virtual void setQuality(int /*maxDim*/, int /*cropLongEdge*/) { }
    /// A viewer chose its quality: remembered, and a pending warm-up is cancelled.
    virtual void viewerChoseQuality() { }
    virtual bool qualityWarmupPending() { return false; }
    /// Sends the pong with the capture's facts (a task of the leg).
    virtual void sendPong(std::optional<int64_t> /*nonce*/) { }

    // --- codec and bit rate ---
    /// The leg reads codec declarations (negotiated mode); declarations live in the leg.
    virtual bool negotiatesCodec() { return false; }
    virtual CodecDeclarations* codecDeclarations() { return nullptr; }
    virtual void broadcastOccupants() { }
    virtual void reconcileCodec() { }
    /// The leg's default budget in bits per second.
    virtual int64_t legDefaultBudget() { return 0; }
    /// Stores the budget in force (bits per second, `userMbps` 0 for the default); true when the
    /// live sender took it, false when it waits for the next publish.
    virtual bool applyEncodeBudget(int64_t /*bps*/, int /*userMbps*/) { return false; }
    /// Moves the room's bandwidth estimate to the new budget when estimate control is on (task).
    virtual void seedBandwidthEstimate() { }

    // --- displays ---
    /// Someone used this Mac's own keyboard or pointer within `seconds`.
    virtual bool physicalUserActive(double /*seconds*/) { return false; }
    virtual bool fitActive() { return false; }
    virtual void consolidateDisplays(uint32_t /*into*/) { }
    virtual void restoreDisplays() { }

    // --- room reconnect ---
    /// The leg's room (kept, reconnected, never replaced).
    virtual std::shared_ptr<parlane::Room> room() { return nullptr; }
    /// Forgets the per-connection state of the old room: published flags, publication, the
    /// codec declarations, hidden viewers, chroma back to H.264 without 4:4:4 or 10-bit.
    virtual void resetConnectionState() { }
    /// The options for a fresh connection (extra ICE servers, gather-once).
    virtual std::optional<parlane::ConnectOptions> reconnectOptions() { return std::nullopt; }
    /// The room joined again under this name (the push sender binds to it).
    virtual void roomRejoined(const std::string& /*name*/) { }
};

} // namespace kovra
