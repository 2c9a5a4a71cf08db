// A stand-in AI agent for tests and the example program: a participant of kind agent in a room of
// the media stand-in that says its state through "pl.agent.state", listens to the microphone, takes
// pre-connect audio, answers chat on "pl.chat" with an echo and a transcription of its reply on
// "pl.transcription" (growing, then final), answers calls, and optionally brings an avatar worker.
// Main thread only.
#pragma once

#include "parlane/core/room.h"

#include <QCoreApplication>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::test {

class TestAgent {
public:
    struct Options {
        std::string identity = "agent";
        std::string room = "desk";
        std::string key = "kovrakey";
        std::string secret = "s3cret";
        /// The state it says once joined ("initializing" first, then this one); empty: stays initializing.
        std::string readyState = "listening";
        /// Answer each chat message (echo on "pl.chat" and a spoken reply as transcription).
        bool answerChat = true;
        /// Publish a microphone (the agent's voice).
        bool voice = true;
        /// A second participant of kind agent publishing on this one's behalf: its camera shows the
        /// agent's picture (moving stripes).
        bool withAvatar = false;
        /// Candidates on loopback only (a media server on this machine).
        bool loopbackOnly = true;
    };
    struct PreConnectAudio {
        std::string from;
        std::map<std::string, std::string> attributes;
        long long bytes = 0;
        bool complete = false;
    };
    struct Chat {
        std::string from;
        std::string text;
    };

    TestAgent();
    explicit TestAgent(Options options);
    ~TestAgent();

    QCoro::Task<void> join(std::string url);
    QCoro::Task<void> leave();
    /// Sets "pl.agent.state" ("listening", "speaking", …).
    QCoro::Task<void> setState(std::string state);
    /// Says `chunks` as one transcription stream of segment `segmentId`; `final` marks the segment done.
    QCoro::Task<void> speak(std::string segmentId, std::vector<std::string> chunks, bool final);

    std::vector<Chat> chats() const;
    std::vector<PreConnectAudio> preConnectAudio() const;
    const std::shared_ptr<parlane::Room>& room() const { return room_; }
    const std::shared_ptr<parlane::Room>& avatar() const { return avatar_; }
    const Options& options() const { return options_; }

    /// The reply it speaks to a chat text.
    static std::string replyTo(const std::string& text) { return "You said: " + text; }

    struct Shared;

private:
    Options options_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<parlane::Room> room_;
    std::shared_ptr<parlane::Room> avatar_;
    std::unique_ptr<QTimer> avatarFrames_;
};

} // namespace kovra::test
