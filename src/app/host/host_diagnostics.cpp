// The host's diagnostics: its snapshot, the automatic sends after trouble and after a session, and
// the person's own send.
#include "app/host/host_controller.h"
#include "app/host/web_viewer_server.h"
#include "engine/input/clipboard_fidelity.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace kovra {

MacDiagSnapshot HostController::diagSnapshot()
{
    refreshIPs();
    MacDiagSnapshot s;
    s.publishing = publishing_;
    s.viewers = viewers_;
    s.status = status_;
    s.mode = mode_ == NetMode::tailscale ? "Rozeruva" : "Home";
    s.lanIP = lanIP_.value_or("");
    s.tailscaleIP = tailscaleIP_.value_or("");
    s.nodeIP = lanIP_.value_or("127.0.0.1");
    s.serverNodeIP = serverNodeIP_.value_or("");
    s.screenOK = screenOK_;
    s.axOK = axOK_;
    s.relayOn = !services_.relayEndpoint.empty();
    if (services_.ringLines)
        s.ringLines = services_.ringLines();
    s.pasteTrail = PasteFidelity::shared().snapshot();
    return s;
}

void HostController::autoSendDiagnostics(const std::string& reason)
{
    if (services_.hooks.autoSendDiagnostics) {
        services_.hooks.autoSendDiagnostics(reason);
        return;
    }
    if (!autoDiag_) {
        QPointer<HostController> self(this);
        AutoDiag::Services d;
        d.log = services_.log;
        d.now = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
        d.send = [self](const std::string& sent, AutoDiag::Done done) {
            if (!self)
                return;
            const std::vector<std::string> secrets = MacDiag::knownSecrets(
                self->services_.defaults, { self->webViewer_ ? self->webViewer_->pin() : std::string() });
            MacDiagUpload::sendBundle(
                MacDiag::json(self->diagSnapshot(), sent, "", secrets), sent, std::move(done));
        };
        d.labProbe = [self] {
            return (self && self->cannotHoldGrants_) || MacDiagDevice::modelID().rfind("VirtualMac", 0) == 0;
        };
        d.after = [self](double seconds, std::function<void()> work) {
            if (self)
                QTimer::singleShot(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)),
                    self.data(), std::move(work));
        };
        autoDiag_ = std::make_unique<AutoDiag>(std::move(d));
    }
    autoDiag_->send(reason);
}

void HostController::adoptLanLeg(std::shared_ptr<HostLeg> lan)
{
    publisher_ = std::move(lan);
    lanStartFailed_ = false;
    retallyViewers();
    setPublishing(true);
    setStatus(publishingStatus());
    startDeviceRegistration();
    startAutoDiag();
    applyStandby();
}

void HostController::startAutoDiag()
{
    autoSendDiagnostics("host-start");
    if (diagHeartbeat_)
        return;
    diagHeartbeat_ = new QTimer(this);
    connect(diagHeartbeat_, &QTimer::timeout, this, [this] {
        if (publishing_)
            autoSendDiagnostics("heartbeat");
    });
    diagHeartbeat_->start(services_.timings.diagHeartbeat);
}

void HostController::stopAutoDiag()
{
    if (diagHeartbeat_)
        diagHeartbeat_->deleteLater();
    diagHeartbeat_ = nullptr;
    if (postSessionWork_)
        postSessionWork_->deleteLater();
    postSessionWork_ = nullptr;
    sessionActive_ = false;
    sessionStart_.reset();
    sessionSawPerson_ = false;
    sessionProbeIDs_.clear();
}

void HostController::noteViewerJoined(const std::string& identity, bool probe)
{
    if (!probe)
        sessionSawPerson_ = true;
    else if (std::find(sessionProbeIDs_.begin(), sessionProbeIDs_.end(), identity) == sessionProbeIDs_.end())
        sessionProbeIDs_.push_back(identity);
}

void HostController::schedulePostSessionUpload()
{
    if (postSessionWork_)
        postSessionWork_->deleteLater();
    postSessionWork_ = new QTimer(this);
    postSessionWork_->setSingleShot(true);
    connect(postSessionWork_, &QTimer::timeout, this, [this] {
        // A viewer who came back within the pause keeps the session going.
        if (!sessionActive_ || viewers_ != 0)
            return;
        const long long seconds = sessionStart_ ? std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now() - *sessionStart_)
                                                      .count()
                                                : 0;
        sessionActive_ = false;
        sessionStart_.reset();
        const bool sawPerson = std::exchange(sessionSawPerson_, false);
        const std::vector<std::string> probes = std::exchange(sessionProbeIDs_, {});
        if (const auto reason = AutoDiag::sessionReason(seconds, sawPerson, !probes.empty())) {
            autoSendDiagnostics(*reason);
            return;
        }
        std::string who;
        for (const auto& id : probes)
            who += (who.empty() ? "" : ", ") + id;
        log("session: ended after " + std::to_string(seconds) + "s; only the health probe looked in (" + who
            + "), no bundle");
    });
    postSessionWork_->start(services_.timings.postSessionCheck);
}

void HostController::sendDiagnostics(const std::string& note)
{
    if (diagSending_)
        return;
    diagSending_ = true;
    supportCode_.reset();
    log(note.empty() ? "diagnostics upload: sending" : "diagnostics upload: sending (with a note)");
    const std::vector<std::string> secrets
        = MacDiag::knownSecrets(services_.defaults, { webViewer_ ? webViewer_->pin() : std::string() });
    QPointer<HostController> self(this);
    MacDiagUpload::sendBundle(MacDiag::json(diagSnapshot(), "manual", note, secrets), "manual",
        [self](std::optional<std::string> code) {
            if (!self)
                return;
            self->diagSending_ = false;
            self->supportCode_ = code;
            self->log(code ? "diagnostics upload: ok code=" + *code : "diagnostics upload: FAILED");
            Q_EMIT self->stateChanged();
        });
}

} // namespace kovra
