#include "test_agent.h"

#include "parlane/audio/pre_connect_audio_buffer.h"
#include "parlane/datastream/stream_readers.h"
#include "parlane/datastream/stream_types.h"
#include "parlane/participant/local_participant.h"
#include "parlane/rpc/rpc_client.h"
#include "parlane/rpc/rpc_server.h"
#include "parlane/track/buffer_capturer.h"
#include "parlane/track/local_video_track.h"
#include "signal_test_client.h"
#include "support/striped_picture.h"

#include <QUuid>

namespace kovra::test {

using namespace parlane;

struct TestAgent::Shared {
    mutable std::mutex mutex;
    std::vector<Chat> chats;
    std::vector<PreConnectAudio> audio;
    std::weak_ptr<Room> room;
    bool answerChat = true;
    int replies = 0;
};

namespace {

QCoro::Task<void> takeAudio(std::shared_ptr<TestAgent::Shared> shared,
    std::shared_ptr<ByteStreamReader> reader, ParticipantIdentity from)
{
    std::size_t index = 0;
    {
        std::lock_guard lock(shared->mutex);
        shared->audio.push_back({ from.stringValue(), reader->info().attributes, 0, false });
        index = shared->audio.size() - 1;
    }
    for (;;) {
        auto next = reader->next();
        std::optional<QByteArray> chunk = co_await next;
        if (!chunk)
            break;
        std::lock_guard lock(shared->mutex);
        shared->audio[index].bytes += chunk->size();
    }
    std::lock_guard lock(shared->mutex);
    shared->audio[index].complete = true;
}

QCoro::Task<void> sayOnce(
    std::shared_ptr<Room> room, std::string segmentId, std::vector<std::string> chunks, bool final)
{
    StreamTextOptions options;
    options.topic = "pl.transcription";
    options.attributes
        = { { "pl.segment_id", segmentId }, { "pl.transcription_final", final ? "true" : "false" } };
    auto open = room->localParticipant()->streamText(options);
    std::shared_ptr<TextStreamWriter> writer = co_await open;
    for (const auto& chunk : chunks) {
        auto write = writer->write(chunk);
        co_await write;
    }
    auto close = writer->close();
    co_await close;
}

// Echo on "pl.chat", then the reply as it is spoken: one stream growing chunk by chunk, then the
// segment restated whole and final.
QCoro::Task<void> answerChat(std::shared_ptr<TestAgent::Shared> shared,
    std::shared_ptr<TextStreamReader> reader, ParticipantIdentity from)
{
    auto reading = reader->readAll();
    const std::string text = co_await reading;
    int reply = 0;
    bool answer = false;
    {
        std::lock_guard lock(shared->mutex);
        shared->chats.push_back({ from.stringValue(), text });
        reply = ++shared->replies;
        answer = shared->answerChat;
    }
    auto room = shared->room.lock();
    if (!room || !answer)
        co_return;
    StreamTextOptions echo;
    echo.topic = "pl.chat";
    echo.destinationIdentities = { from };
    auto echoing = room->localParticipant()->sendText(text, echo);
    co_await echoing;
    const std::string segment = "reply-" + std::to_string(reply);
    const std::string said = TestAgent::replyTo(text);
    auto growing = sayOnce(room, segment, { "You said: ", text }, false);
    co_await growing;
    auto finishing = sayOnce(room, segment, { said }, true);
    co_await finishing;
}

QCoro::Task<std::string> answerState(std::weak_ptr<Room> weak, RpcInvocationData data)
{
    auto room = weak.lock();
    if (!room)
        co_return std::string("gone");
    auto setting = room->localParticipant()->setAttributes({ { "pl.agent.state", data.payload } });
    co_await setting;
    co_return std::string("ok");
}

QCoro::Task<std::string> answerEcho(RpcInvocationData data)
{
    co_return data.payload;
}

} // namespace

TestAgent::TestAgent()
    : TestAgent(Options())
{
}

TestAgent::TestAgent(Options options)
    : options_(std::move(options))
    , shared_(std::make_shared<Shared>())
{
    shared_->answerChat = options_.answerChat;
    Room::EngineOptions engine;
    engine.loopbackOnly = options_.loopbackOnly;
    room_ = Room::create(nullptr, std::nullopt, std::nullopt, engine);
    shared_->room = room_;
    auto shared = shared_;
    room_->registerByteStreamHandler(PreConnectAudioBuffer::dataTopic,
        [shared](std::shared_ptr<ByteStreamReader> reader, ParticipantIdentity from) {
            return takeAudio(shared, std::move(reader), std::move(from));
        });
    room_->registerTextStreamHandler(
        "pl.chat", [shared](std::shared_ptr<TextStreamReader> reader, ParticipantIdentity from) {
            return answerChat(shared, std::move(reader), std::move(from));
        });
    std::weak_ptr<Room> weak = room_;
    room_->registerRpcMethod(
        "agent.state", [weak](RpcInvocationData data) { return answerState(weak, std::move(data)); });
    room_->registerRpcMethod("agent.echo", answerEcho);
    if (options_.withAvatar)
        avatar_ = Room::create(nullptr, std::nullopt, std::nullopt, engine);
}

TestAgent::~TestAgent() = default;

QCoro::Task<void> TestAgent::join(std::string url)
{
    auto room = room_;
    auto options = options_;
    MemberTokenExtras agent;
    agent.kind = "agent";
    agent.attributes = { { "pl.agent.state", "initializing" } };
    auto connecting = room->connect(
        url, roomMemberToken(options.identity, agent, options.room, options.key, options.secret));
    co_await connecting;
    if (options.voice) {
        auto speaking = room->localParticipant()->setMicrophone(true);
        co_await speaking;
    }
    if (auto avatar = avatar_) {
        MemberTokenExtras worker;
        worker.kind = "agent";
        worker.attributes = { { "pl.publish_on_behalf", options.identity } };
        auto joining = avatar->connect(url,
            roomMemberToken(options.identity + "-avatar", worker, options.room, options.key, options.secret));
        co_await joining;
        // The picture is fed from the start: the publish waits for the first frames' size.
        auto track = LocalVideoTrack::createBufferTrack(
            Track::cameraName, Track::Source::camera, BufferCaptureOptions({ 320, 240 }, 15), false);
        auto capturer = std::dynamic_pointer_cast<BufferCapturer>(track->capturer());
        avatarFrames_ = std::make_unique<QTimer>();
        QObject::connect(avatarFrames_.get(), &QTimer::timeout, [capturer, n = 0]() mutable {
            capturer->capture(stripedPicture(n++), VideoCapturer::createTimeStampNs(), VideoRotation::_0);
        });
        avatarFrames_->start(66);
        auto publishing = avatar->localParticipant()->publish(track);
        co_await publishing;
    }
    if (!options.readyState.empty()) {
        auto ready = setState(options.readyState);
        co_await ready;
    }
}

QCoro::Task<void> TestAgent::leave()
{
    auto room = room_;
    auto avatar = avatar_;
    if (avatar) {
        auto leaving = avatar->disconnect();
        co_await leaving;
        avatarFrames_.reset();
    }
    auto leaving = room->disconnect();
    co_await leaving;
}

QCoro::Task<void> TestAgent::setState(std::string state)
{
    auto room = room_;
    auto setting = room->localParticipant()->setAttributes({ { "pl.agent.state", state } });
    co_await setting;
}

QCoro::Task<void> TestAgent::speak(std::string segmentId, std::vector<std::string> chunks, bool final)
{
    auto saying = sayOnce(room_, std::move(segmentId), std::move(chunks), final);
    co_await saying;
}

std::vector<TestAgent::Chat> TestAgent::chats() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->chats;
}

std::vector<TestAgent::PreConnectAudio> TestAgent::preConnectAudio() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->audio;
}

} // namespace kovra::test
