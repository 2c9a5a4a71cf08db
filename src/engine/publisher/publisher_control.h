// The control channel of one leg: every data packet of the leg's room goes through the leg's
// ControlDispatcher, and this is the ControlHost the dispatcher runs on: replies and notices through
// the leg's outbox and admission glue, picture verbs on the shared capture and the leg's encoder,
// the verbs served by responders (app lists, open app, drop viewer, agent transcripts), and the
// room reconnect that keeps the capture live. The leg's publisher owns it; it holds the publisher
// weakly.
#pragma once

#include "engine/control/control_dispatcher.h"
#include "engine/control/control_host.h"
#include "engine/control/responder_link.h"
#include "parlane/core/room_delegate.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kovra {

class AdmissionLeg;
class Publisher;
class SoundVerb;
class CaptureAppTarget;
class FitScreenVerb;
class ScreenShapeVerb;
class DisplayModeVerb;

class LegControl : public ControlHost,
                   public parlane::RoomDelegate,
                   public std::enable_shared_from_this<LegControl> {
public:
    static std::shared_ptr<LegControl> create(std::weak_ptr<Publisher> publisher);

    /// Makes the dispatcher over the admission glue's gates and registers the responders' verbs;
    /// packets are read from then on (the run calls it before connecting).
    void attach(std::shared_ptr<AdmissionLeg> admission);
    /// Stops reading packets and lets go of the dispatcher and the admission glue (shutdown).
    void detach();
    /// Who drove last and when, from the dispatcher; none before attach.
    std::optional<std::pair<std::string, double>> focusAttribution() const;
    /// A viewer chose its quality itself (the warm-up then leaves it alone).
    bool viewerPickedQuality() const { return viewerChoseQuality_.load(); }
    /// The link the responders send through.
    ResponderLink responderLink() const;

    // The room's packets.
    void roomParticipantDidReceiveData(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>&,
        const std::string& data, const std::string& topic, parlane::EncryptionType) override;

    // ControlHost.
    std::string legName() const override { return legName_; }
    void log(const std::string& line) override;
    void send(const std::vector<ControlOut>& out) override;
    void sendLossy(std::function<QByteArray()> payload, const std::string& to) override;
    std::vector<std::string> viewerIdentities() override;
    std::vector<std::string> everyViewerAcrossLegs() override;
    int viewingDevicesAcrossLegs() override;
    void noteDrivingInput(const std::string& identity) override;
    /// A forced caret report shortly after a click (the leg's caret watch, made on first use).
    void refreshCaretSoon() override;
    bool isHidden(const std::string& identity) override;
    bool setHidden(const std::string& identity, bool hidden) override;
    size_t hiddenCount() override;
    bool physicalUserActive(double seconds) override;
    /// Kept host-wide (every leg answers alike) until the viewer's window shows again.
    bool setScreenSharingInFront(const std::string& identity, std::optional<bool> inFront) override;
    void announceWatchers() override;
    void broadcastOccupants() override;
    bool isStandby() override;
    bool isCableParked() override;
    void setStandby(bool on) override;
    bool pushOneFrame() override;
    void wakeAndRestart(const std::string& reason) override;
    uint32_t capturedDisplayID() override;
    int64_t displayLongEdge() override;
    void setShowsCursor(bool on, const std::optional<std::string>& owner) override;
    void setCrop(
        double x, double y, double w, double h, int64_t v, const std::optional<std::string>& owner) override;
    void clearCropForCompany() override;
    void noteViewerSize(const std::string& key, int64_t longEdge) override;
    void setConstantFPS(bool on) override;
    void setFPS(int fps) override;
    void setQuality(int maxDim, int cropLongEdge) override;
    void viewerChoseQuality() override { viewerChoseQuality_ = true; }
    void sendPong(std::optional<int64_t> nonce) override;
    void handleSpeedProbe(const QByteArray& packet) override;
    void handleSpeedProbeDown(const QByteArray& packet, const std::optional<std::string>& sender) override;
    bool negotiatesCodec() override { return true; }
    bool injectionAllowed() override;
    CodecDeclarations* codecDeclarations() override;
    void reconcileCodec() override;
    int64_t legDefaultBudget() override;
    bool applyEncodeBudget(int64_t bps, int userMbps) override;
    void seedBandwidthEstimate() override;
    bool fitActive() override;
    void consolidateDisplays(uint32_t into) override;
    void restoreDisplays() override;
    std::shared_ptr<parlane::Room> room() override;
    void resetConnectionState() override;
    std::optional<parlane::ConnectOptions> reconnectOptions() override;
    void roomRejoined(const std::string& name) override;

private:
    explicit LegControl(std::weak_ptr<Publisher> publisher, std::string legName);
    void registerResponders(ControlDispatcher& dispatcher, const std::shared_ptr<AdmissionLeg>& admission);
    /// The leg's sound on/off chain over its capture, the client's audio hook and its room.
    std::shared_ptr<SoundVerb> makeSound();
    /// The single-application capture over the leg's workspace and the shared capture.
    std::shared_ptr<CaptureAppTarget> makeCaptureApp();
    /// More Space over the host's shared screen chain.
    std::shared_ptr<FitScreenVerb> makeFit();
    /// The extra screen and the own screen over the same chain.
    std::shared_ptr<ScreenShapeVerb> makeScreenShape();
    /// "dmode" over the process's display-mode controller.
    std::shared_ptr<DisplayModeVerb> makeDisplayMode();

    const std::weak_ptr<Publisher> publisher_;
    const std::string legName_;
    std::atomic<bool> viewerChoseQuality_ { false };

    // Set by attach, cleared by detach; packets arrive on the main thread.
    mutable std::mutex lock_;
    std::shared_ptr<ControlDispatcher> dispatcher_;
    std::shared_ptr<AdmissionLeg> admission_;
    std::shared_ptr<SoundVerb> sound_;
    std::shared_ptr<CaptureAppTarget> captureApp_;
    std::shared_ptr<FitScreenVerb> fit_;
    std::shared_ptr<ScreenShapeVerb> screenShape_;
    std::shared_ptr<DisplayModeVerb> displayMode_;

public:
    /// The leg's "dmode" verb (none before attach or after detach).
    std::shared_ptr<DisplayModeVerb> displayMode() const;
    /// The leg's single-application capture (none once detached).
    std::shared_ptr<CaptureAppTarget> captureApp() const;
};

} // namespace kovra
