// A simulated media backend: writes SDP texts with the right sections and msids and records data,
// but carries no media. Used by signalling tests and until the WebRTC layer is wired in.
#pragma once

#include "media_backend.h"

#include <QPointer>

#include <map>
#include <optional>
#include <vector>

namespace kovra::zadivur_server {

class SimMediaPeer : public MediaPeer {
public:
    SimMediaPeer(PeerRole role, MediaPeerEvents events, QObject* context);
    ~SimMediaPeer() override;

    void answerOffer(const std::string& offerSdp, std::function<void(std::string)> done) override;
    void createOffer(bool iceRestart, std::function<void(std::string)> done) override;
    void applyAnswer(const std::string& answerSdp) override;
    void addRemoteCandidate(const std::string& candidateInitJson) override;
    bool addForwardedTrack(const ForwardedTrack& track) override;
    void removeForwardedTrack(const std::string& trackSid) override;
    void setForwardingEnabled(const std::string& trackSid, bool enabled) override;
    void requestKeyFrames() override { ++keyFrameRequests_; }
    void selectVideoLayer(const std::string& trackSid, zadivur::VideoQuality quality) override
    {
        layers_[trackSid] = quality;
    }
    void openDataChannels() override;
    void sendData(bool reliable, const QByteArray& bytes) override;
    void setLinkConditions(const LinkConditions& conditions) override { linkConditions_ = conditions; }
    void close() override;

    /// Test hooks: data the server sent on this peer, and data "received" from the client.
    struct Sent {
        bool reliable;
        QByteArray bytes;
    };
    const std::vector<Sent>& sentData() const { return sent_; }
    void injectData(bool reliable, const QByteArray& bytes);
    PeerRole role() const { return role_; }
    bool closed() const { return closed_; }
    bool forwardingEnabled(const std::string& trackSid) const;
    const std::vector<ForwardedTrack>& forwardedTracks() const { return tracks_; }
    int keyFrameRequests() const { return keyFrameRequests_; }
    std::optional<zadivur::VideoQuality> selectedLayer(const std::string& trackSid) const
    {
        auto it = layers_.find(trackSid);
        return it == layers_.end() ? std::nullopt : std::optional(it->second);
    }
    int iceRestartOffers() const { return iceRestartOffers_; }
    /// Recorded only: the simulated peer carries no packets.
    const LinkConditions& linkConditions() const { return linkConditions_; }

private:
    void later(std::function<void()> f);
    void reportConnected();

    PeerRole role_;
    MediaPeerEvents events_;
    QPointer<QObject> context_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<ForwardedTrack> tracks_;
    std::vector<std::string> disabled_;
    std::vector<std::string> removedMids_; // sections kept inactive after a removal
    std::vector<Sent> sent_;
    int keyFrameRequests_ = 0;
    std::map<std::string, zadivur::VideoQuality> layers_;
    int iceRestartOffers_ = 0;
    LinkConditions linkConditions_;
    bool channels_ = false;
    bool connected_ = false;
    bool closed_ = false;
    int sessionVersion_ = 1;
    friend class SimMediaBackend;
    std::weak_ptr<std::vector<SimMediaPeer*>> registry_;
};

class SimMediaBackend : public MediaBackend {
public:
    explicit SimMediaBackend(QObject* context)
        : context_(context)
    {
    }
    std::unique_ptr<MediaPeer> createPeer(PeerRole role, MediaPeerEvents events) override;
    void applySettings(const MediaSettings& settings) override { settings_ = settings; }

    /// Every peer created so far that still exists, oldest first.
    std::vector<SimMediaPeer*> peers() const;

private:
    QObject* context_;
    MediaSettings settings_;
    std::shared_ptr<std::vector<SimMediaPeer*>> live_ = std::make_shared<std::vector<SimMediaPeer*>>();
};

} // namespace kovra::zadivur_server
