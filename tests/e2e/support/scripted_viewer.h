// A viewer for tests, on the client package: joins a room with the identity and metadata its token
// carries, sends JSON or raw packets (reliable or lossy, to chosen identities, on a topic),
// records every packet it receives with its time, sender and channel, and decodes the video it is
// sent, reading the kovra-test-pattern counter from each picture. It can publish a microphone whose
// voice is a known tone (48 kHz mono in 10 ms blocks from a thread of its own), switched on and off.
#pragma once

#include "parlane/core/room.h"

#include <QByteArray>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra::test {

class ScriptedViewer {
public:
    struct Message {
        std::chrono::steady_clock::time_point at;
        std::string from; ///< the sender's identity as the server stamped it ("" when none)
        bool reliable = true;
        std::string topic;
        std::string data;
        /// The "t" field of a JSON object ("" when the data is not one or has none).
        std::string type;
    };
    struct Pictures {
        int frames = 0;
        int width = 0;
        int height = 0;
        /// Pattern counters read from the pictures, and the last one.
        std::set<uint16_t> counters;
        std::optional<uint16_t> lastCounter;
    };
    /// The newest decoded picture, as tightly packed BGRA rows.
    struct Picture {
        int width = 0;
        int height = 0;
        std::vector<uint8_t> bgra;
        std::chrono::steady_clock::time_point at;
    };

    /// `engine`: the room's engine (tests use loopback ICE and the client's codec factories).
    explicit ScriptedViewer(parlane::RoomEngineOptions engine = {});
    ~ScriptedViewer();
    ScriptedViewer(const ScriptedViewer&) = delete;
    ScriptedViewer& operator=(const ScriptedViewer&) = delete;

    /// Joins on the publisher and subscriber connections, or on one connection for both.
    QCoro::Task<void> join(std::string url, std::string token, bool singlePeerConnection = false);
    QCoro::Task<void> leave();
    std::shared_ptr<parlane::Room> room() const { return room_; }

    QCoro::Task<void> sendJson(const nlohmann::json& message, bool reliable = true,
        std::vector<std::string> to = {}, std::string topic = "control");
    QCoro::Task<void> sendRaw(QByteArray data, bool reliable = true, std::vector<std::string> to = {},
        std::string topic = "control");

    /// A remote unlock as a viewing device sends it: `password` sealed for this viewer's identity
    /// under the host's pairing secret at the current time.
    QCoro::Task<void> sendUnlock(std::string password, std::string pairingSecret);
    /// The box a viewing device seals (the host only ever opens them).
    static std::string sealUnlockBox(const std::string& password, const std::string& pairingSecret,
        const std::string& identity, uint64_t at);

    std::vector<Message> messages() const;
    /// The messages from the `first`-th on (a reader that follows them as they come).
    std::vector<Message> messagesFrom(size_t first) const;
    /// The "t" values of the JSON messages received, in order of arrival.
    std::vector<std::string> types() const;
    Pictures pictures() const;
    /// The newest decoded picture (kept only once `keepPictures` asked for it).
    std::optional<Picture> lastPicture() const;
    void keepPictures();
    /// How many video tracks it subscribed to.
    int subscriptions() const;
    /// The names of the video tracks it subscribed to, in order.
    std::vector<std::string> trackNames() const;
    /// Names of tracks whose publisher unpublished them, in order.
    std::vector<std::string> unpublishedTrackNames() const;
    /// Pictures decoded from one named track, and its newest picture (BGRA, once `keepPictures`).
    int framesOf(const std::string& trackName) const;
    std::optional<Picture> lastPictureOf(const std::string& trackName) const;

    /// Publishes a microphone track carrying a `hz` tone at `amplitude` of full scale (silence
    /// while the tone is off). Needs the engine's factory.
    QCoro::Task<void> publishMicrophone(double hz = 440, double amplitude = 0.5);
    /// Turns the tone on or off; the time the first block of the change was sent (waits for it,
    /// at most a second).
    std::chrono::steady_clock::time_point setMicrophoneTone(bool on);

private:
    class Watch;
    class Microphone;
    std::shared_ptr<Microphone> microphone_;
    std::shared_ptr<kovra::webrtc::PeerConnectionFactory> factory_;
    class TrackWatch;
    std::shared_ptr<Watch> watch_;
    std::shared_ptr<parlane::Room> room_;
};

/// Waits (pumping the main loop) until `viewer` decoded `frames` more pictures carrying at least
/// `counters` pattern counters above the highest it had, or `limit` passes.
bool picturesFollowTheScreen(
    const ScriptedViewer& viewer, int frames, int counters, std::chrono::milliseconds limit);

} // namespace kovra::test
