// The encoded-frame hook of senders and receivers over a loopback pair: a reversible transform
// on both sides still gives decoded pictures and sound, the receiver sees the sender's bytes
// as they left, and a receiver transform that drops frames stops the pictures.
#include "peer_pair.h"

#include <QElapsedTimer>

#include <cmath>
#include <mutex>
#include <set>

namespace kovra::webrtc::test {
namespace {

const std::string kMarker = "\x7fKVX";

// Flips the top bit of every byte except 0x00-0x03 and 0x80-0x83: an involution that makes no
// new zero runs, so Annex-B start codes stay where they were and nothing new looks like one.
std::string flip(std::string data)
{
    for (char& c : data) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0x7f) >= 4)
            c = static_cast<char>(b ^ 0x80);
    }
    return data;
}

// Where the flipped part of a frame begins: after the header of its last NAL unit (Opus: 0).
std::size_t keptLength(const std::string& data, MediaKind kind)
{
    if (kind == MediaKind::audio)
        return 0;
    const auto startCode = data.rfind(std::string("\0\0\1", 3));
    return startCode == std::string::npos ? data.size() : std::min(data.size(), startCode + 4);
}

std::string flipAfter(const std::string& data, std::size_t kept)
{
    return data.substr(0, kept) + flip(data.substr(kept));
}

// Depayloaders write every start code in its 4-byte form; compare frames in that form.
std::string widenStartCodes(const std::string& data)
{
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i + 2 < data.size() && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1
            && (i == 0 || data[i - 1] != 0))
            out.push_back(0);
        out.push_back(data[i]);
    }
    return out;
}

// Sender: flips the frame (video: the last NAL unit's payload) and appends the marker (once `active`).
// Receiver: undoes that on marked frames and lets others pass (or drops everything while `drop`).
struct MarkingTransform : FrameTransformer {
    explicit MarkingTransform(bool sending)
        : sending(sending)
    {
    }
    std::optional<std::string> transformFrame(const EncodedMediaFrame& frame) override
    {
        std::lock_guard lock(mutex);
        codec = frame.codec;
        kind = frame.kind;
        ssrc = frame.ssrc;
        keyFrames += frame.keyFrame;
        if (sending) {
            if (!active)
                return frame.data;
            std::string out = flipAfter(frame.data, keptLength(frame.data, frame.kind)) + kMarker;
            sent.insert(widenStartCodes(out));
            ++frames;
            return out;
        }
        if (drop)
            return std::nullopt;
        if (frame.data.size() < kMarker.size()
            || frame.data.compare(frame.data.size() - kMarker.size(), kMarker.size(), kMarker) != 0)
            return frame.data;
        ++frames;
        if (peer && peer->sentContains(frame.data))
            ++unchanged;
        const std::string flipped = frame.data.substr(0, frame.data.size() - kMarker.size());
        return flipAfter(flipped, keptLength(flipped, frame.kind));
    }
    bool sentContains(const std::string& data)
    {
        std::lock_guard lock(mutex);
        return sent.count(widenStartCodes(data)) > 0;
    }
    template <typename T> T get(T MarkingTransform::*field)
    {
        std::lock_guard lock(mutex);
        return this->*field;
    }

    const bool sending;
    std::mutex mutex;
    std::atomic<bool> active { false }, drop { false };
    std::shared_ptr<MarkingTransform> peer; // the sender, seen from the receiver
    int frames = 0, keyFrames = 0, unchanged = 0;
    std::string codec;
    MediaKind kind = MediaKind::audio;
    uint32_t ssrc = 0;
    std::set<std::string> sent;
};

struct Hooked {
    std::shared_ptr<MarkingTransform> sent = std::make_shared<MarkingTransform>(true);
    std::shared_ptr<MarkingTransform> received = std::make_shared<MarkingTransform>(false);
};

/// Installs the receiver's transform once the receiver is there, then turns the sender's on.
bool hookReceiver(PeerPair& pair, Hooked& hooks, std::shared_ptr<RtpReceiver>& receiver)
{
    if (receiver || pair.db.receivers.empty())
        return bool(receiver);
    receiver = pair.db.receivers.front();
    hooks.received->peer = hooks.sent;
    EXPECT_TRUE(receiver->setFrameTransformer(hooks.received));
    EXPECT_EQ(receiver->frameTransformer(), hooks.received);
    hooks.sent->active = true;
    return true;
}

TEST(FrameTransform, VideoFramesPassTheHooksOnBothSidesAndStillDecode)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto source = factory.createVideoSource(true);
    auto sender = pair.a
                      ->addTransceiver(factory.createVideoTrack(source),
                          { RtpTransceiverDirection::sendOnly, { "s" }, {} })
                      ->sender();
    Hooked hooks;
    ASSERT_TRUE(sender->setFrameTransformer(hooks.sent)); // before the send chain exists
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());

    std::shared_ptr<RtpReceiver> receiver;
    CountingRenderer renderer;
    std::shared_ptr<VideoTrack> remote;
    ASSERT_TRUE(pushFramesUntil(
        *source, 320, 240,
        [&] {
            if (hookReceiver(pair, hooks, receiver) && !remote) {
                remote = std::dynamic_pointer_cast<VideoTrack>(receiver->track());
                if (remote)
                    remote->addRenderer(&renderer);
            }
            return hooks.received->get(&MarkingTransform::frames) >= 10 && renderer.frames >= 10;
        },
        300))
        << "sent " << hooks.sent->get(&MarkingTransform::frames) << ", received marked "
        << hooks.received->get(&MarkingTransform::frames) << ", pictures " << renderer.frames;
    const int markedAtStart = hooks.received->get(&MarkingTransform::frames);
    receiver->requestKeyFrame(false); // a key frame after the switch: every picture decodes now
    const int renderedAtStart = renderer.frames;
    ASSERT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return renderer.frames >= renderedAtStart + 20; }, 300));
    EXPECT_EQ(renderer.width, 320);
    EXPECT_EQ(renderer.height, 240);
    EXPECT_GT(hooks.received->get(&MarkingTransform::frames), markedAtStart);
    // What the receiver got is byte for byte what the sender's transform made.
    EXPECT_EQ(
        hooks.received->get(&MarkingTransform::unchanged), hooks.received->get(&MarkingTransform::frames));
    for (auto* side : { hooks.sent.get(), hooks.received.get() }) {
        EXPECT_EQ(side->get(&MarkingTransform::codec), "H264");
        EXPECT_EQ(side->get(&MarkingTransform::kind), MediaKind::video);
        EXPECT_NE(side->get(&MarkingTransform::ssrc), 0u);
        EXPECT_GE(side->get(&MarkingTransform::keyFrames), 1);
    }

    // Dropping every received frame stops the pictures.
    hooks.received->drop = true;
    pushFramesUntil(
        *source, 320, 240, [] { return false; }, 15); // frames in flight land
    const int frozen = renderer.frames;
    pushFramesUntil(
        *source, 320, 240, [] { return false; }, 30);
    EXPECT_LE(renderer.frames - frozen, 1);
    remote->removeRenderer(&renderer);
    EXPECT_TRUE(receiver->setFrameTransformer(nullptr));
    EXPECT_EQ(receiver->frameTransformer(), nullptr);
}

TEST(FrameTransform, OpusPacketsPassTheHooksOnBothSidesAndStillDecode)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto source = factory.createAudioSource();
    auto sender = pair.a->addTrack(factory.createAudioTrack(source), { "mic" });
    Hooked hooks;
    ASSERT_TRUE(sender->setFrameTransformer(hooks.sent));
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());

    PcmSink sink;
    std::shared_ptr<RtpReceiver> receiver;
    std::shared_ptr<AudioTrack> remote;
    QElapsedTimer clock;
    clock.start();
    std::vector<int16_t> tone(480 * 2);
    int samplesWhenHooked = -1;
    // Bounded by time, not by chunks: on a loaded machine the first packet through both hooks has
    // come after more than six seconds of tone. The bound is the suite's for one step of the media
    // stack (waitUntil's), pushed in real time, so a stream that never passes still ends.
    const qint64 patienceMs = 30000;
    for (int n = 0; clock.elapsed() < patienceMs
         && (samplesWhenHooked < 0 || sink.samples < samplesWhenHooked + 48000 / 2);
         ++n) {
        for (int i = 0; i < 480; ++i) // 10 ms chunks of a 440 Hz tone
            tone[2 * i] = tone[2 * i + 1]
                = int16_t(8000 * std::sin(2 * M_PI * 440 * (n * 480 + i) / 48000.0));
        source->pushPcm(tone.data(), 480, 48000, 2);
        if (!remote && hookReceiver(pair, hooks, receiver)) {
            remote = std::dynamic_pointer_cast<AudioTrack>(receiver->track());
            ASSERT_TRUE(remote);
            remote->addSink(&sink);
        }
        if (samplesWhenHooked < 0 && hooks.received->get(&MarkingTransform::frames) > 0) {
            sink.peak = 0;
            samplesWhenHooked = sink.samples;
        }
        waitUntil([&] { return clock.elapsed() >= (n + 1) * 10; }, 50);
    }
    ASSERT_GE(samplesWhenHooked, 0) << "no transformed packet arrived";
    EXPECT_GE(sink.samples, samplesWhenHooked + 48000 / 2);
    EXPECT_GT(sink.peak, 2000); // the tone, not noise-free silence
    EXPECT_GT(hooks.received->get(&MarkingTransform::frames), 20);
    EXPECT_EQ(
        hooks.received->get(&MarkingTransform::unchanged), hooks.received->get(&MarkingTransform::frames));
    EXPECT_EQ(hooks.received->get(&MarkingTransform::codec), "OPUS");
    EXPECT_EQ(hooks.sent->get(&MarkingTransform::kind), MediaKind::audio);
    if (remote)
        remote->removeSink(&sink);
}

} // namespace
} // namespace kovra::webrtc::test
