#include "peer_pair.h"
#include "webrtc/internal/gst_glue.h"
#include "webrtc/runtime.h"

#include <QElapsedTimer>
#include <gst/rtp/gstrtpbuffer.h>

#include <atomic>
#include <cmath>
#include <mutex>

namespace kovra::webrtc::test {
namespace {

// The stock encoders, each counted while it lives.
struct CountedEncoder : VideoEncoder {
    CountedEncoder(std::unique_ptr<VideoEncoder> real, std::shared_ptr<std::atomic<int>> alive)
        : real_(std::move(real))
        , alive_(std::move(alive))
    {
        ++*alive_;
    }
    ~CountedEncoder() override { --*alive_; }
    void setCallback(EncodedImageCallback callback) override { real_->setCallback(std::move(callback)); }
    int startEncode(const VideoEncoderSettings& settings, int cores) override
    {
        return real_->startEncode(settings, cores);
    }
    int releaseEncoder() override { return real_->releaseEncoder(); }
    int encode(const VideoFrame& frame, const std::vector<VideoFrameType>& types) override
    {
        return real_->encode(frame, types);
    }
    int setBitrate(uint32_t kbps, uint32_t fps) override { return real_->setBitrate(kbps, fps); }
    std::string implementationName() const override { return real_->implementationName(); }

private:
    std::unique_ptr<VideoEncoder> real_;
    std::shared_ptr<std::atomic<int>> alive_;
};

struct CountingEncoderFactory : VideoEncoderFactory {
    DefaultVideoEncoderFactory stock;
    std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> made { 0 };
    std::vector<VideoCodecInfo> supportedCodecs() const override { return stock.supportedCodecs(); }
    std::unique_ptr<VideoEncoder> createEncoder(const VideoCodecInfo& info) override
    {
        auto real = stock.createEncoder(info);
        if (!real)
            return nullptr;
        ++made;
        return std::make_unique<CountedEncoder>(std::move(real), alive);
    }
};

// A sender left without a track (a codec swap unpublishes the old track, its transceiver stays)
// lets its encoder and the encoder's pictures go; a track given to it later gets a fresh encoder
// and its pictures arrive.
TEST(Video, ASenderWithoutATrackLetsItsEncoderGoAndANewTrackGetsAFreshOne)
{
    auto encoders = std::make_shared<CountingEncoderFactory>();
    PeerConnectionFactory factory(encoders);
    PeerPair pair(factory);
    auto source = factory.createVideoSource(true);
    RtpTransceiverInit init;
    init.direction = RtpTransceiverDirection::sendOnly;
    init.streamIds = { "screen" };
    auto sender = pair.a->addTransceiver(factory.createVideoTrack(source), init)->sender();
    ASSERT_TRUE(sender);
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(pushFramesUntil(
        *source, 640, 360, [&] { return !pair.db.receivers.empty() && *encoders->alive == 1; }, 120));
    ASSERT_EQ(encoders->made, 1);

    ASSERT_TRUE(sender->setTrack(nullptr));
    EXPECT_TRUE(waitUntil([&] { return *encoders->alive == 0; }, 10000)) << "the encoder outlived its track";
    // Frames still coming from the old source reach no encoder.
    pushFramesUntil(
        *source, 640, 360, [] { return false; }, 10);
    EXPECT_EQ(*encoders->alive, 0);
    EXPECT_EQ(encoders->made, 1);

    auto remote = std::dynamic_pointer_cast<VideoTrack>(pair.db.receivers.front()->track());
    ASSERT_TRUE(remote);
    CountingRenderer renderer;
    remote->addRenderer(&renderer);
    auto fresh = factory.createVideoSource(true);
    ASSERT_TRUE(sender->setTrack(factory.createVideoTrack(fresh)));
    EXPECT_TRUE(pushFramesUntil(
        *fresh, 640, 360, [&] { return renderer.frames >= 5; }, 300))
        << "the new track's pictures did not arrive";
    EXPECT_EQ(*encoders->alive, 1);
    EXPECT_EQ(encoders->made, 2);
    remote->removeRenderer(&renderer);
}

TEST(Video, PushedFramesArriveDecodedAndKeyFramesFollowRequests)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto source = factory.createVideoSource(true);
    auto track = factory.createVideoTrack(source);
    RtpTransceiverInit init;
    init.direction = RtpTransceiverDirection::sendOnly;
    init.streamIds = { "screen" };
    auto sender = pair.a->addTransceiver(track, init)->sender();
    ASSERT_TRUE(sender);
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());

    CountingRenderer renderer;
    ASSERT_TRUE(pushFramesUntil(
        *source, 1280, 720, [&] { return !pair.db.receivers.empty(); }, 120));
    auto receiver = pair.db.receivers.front();
    auto remote = std::dynamic_pointer_cast<VideoTrack>(receiver->track());
    ASSERT_TRUE(remote);
    remote->addRenderer(&renderer);

    // 60 more frames, counted once the earlier ones have landed. The sender skips frames it has
    // no time to encode (a loaded machine), so what it encoded is the measure: nearly all of that
    // must arrive decoded at the sent size, and none twice.
    auto framesEncoded = [&] {
        auto report = fetch(*pair.a);
        for (auto* s : report.ofType("outbound-rtp"))
            if (auto v = s->number("framesEncoded"))
                return int(*v);
        return -1;
    };
    waitUntilSettled([&] { return int(renderer.frames); });
    const int before = renderer.frames;
    const int encodedBefore = framesEncoded();
    ASSERT_GE(encodedBefore, 0);
    pushFramesUntil(
        *source, 1280, 720, [] { return false; }, 60);
    waitUntilSettled([&] { return int(renderer.frames); }, 1000, 20000);
    const int encoded = framesEncoded() - encodedBefore;
    const int decoded = renderer.frames - before;
    EXPECT_GE(encoded, 10) << "the sender should keep encoding";
    EXPECT_LE(encoded, 60);
    EXPECT_GE(decoded, encoded - 5);
    EXPECT_LE(decoded, encoded);
    EXPECT_EQ(renderer.width, 1280);
    EXPECT_EQ(renderer.height, 720);

    // A key-frame request from the receiver produces a key frame at the sender.
    auto keyFrames = [&] {
        auto report = fetch(*pair.a);
        for (auto* s : report.ofType("outbound-rtp"))
            if (auto v = s->number("keyFramesEncoded"))
                return *v;
        return -1.0;
    };
    const double keysBefore = keyFrames();
    ASSERT_GE(keysBefore, 1);
    receiver->requestKeyFrame(false);
    double keysAfter = keysBefore;
    pushFramesUntil(
        *source, 1280, 720, [&] { return (keysAfter = keyFrames()) > keysBefore; }, 60);
    EXPECT_GT(keysAfter, keysBefore);

    // Statistics: bytes both ways and a round-trip time from the receiver reports.
    double rtt = -1, sent = 0, received = 0;
    pushFramesUntil(
        *source, 640, 360,
        [&] {
            auto ra = fetch(*pair.a), rb = fetch(*pair.b);
            for (auto* s : ra.ofType("outbound-rtp"))
                sent = s->number("bytesSent").value_or(0);
            for (auto* s : rb.ofType("inbound-rtp"))
                received = s->number("bytesReceived").value_or(0);
            for (auto* s : ra.ofType("candidate-pair"))
                rtt = s->number("currentRoundTripTime").value_or(-1);
            return rtt >= 0 && sent > 0 && received > 0;
        },
        300);
    EXPECT_GT(sent, 0);
    EXPECT_GT(received, 0);
    EXPECT_GE(rtt, 0);
    EXPECT_LT(rtt, 1.0);
    remote->removeRenderer(&renderer);
}

// A still source (one frame, pushed before the connection is up) is still seen: the connection
// coming up and each later key-frame request re-encode the newest frame as a key frame.
TEST(Video, AStillSourceIsSentOnConnectingAndOnKeyFrameRequests)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto source = factory.createVideoSource(true);
    auto track = factory.createVideoTrack(source);
    RtpTransceiverInit init;
    init.direction = RtpTransceiverDirection::sendOnly;
    init.streamIds = { "screen" };
    ASSERT_TRUE(pair.a->addTransceiver(track, init)->sender());
    auto still = PlanarBuffer::create(640, 360);
    std::fill_n(still->mutablePlaneData(0), size_t(640) * 90, uint8_t(200));
    source->pushFrame(VideoFrame(still, VideoRotation::rotation0, 1'000'000));
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());

    ASSERT_TRUE(waitUntil([&] { return !pair.db.receivers.empty(); }, 15000))
        << "nothing was sent for a source that made its only frame before the connection";
    auto receiver = pair.db.receivers.front();
    auto remote = std::dynamic_pointer_cast<VideoTrack>(receiver->track());
    ASSERT_TRUE(remote);
    CountingRenderer renderer;
    remote->addRenderer(&renderer);
    auto keyFrames = [&] {
        auto report = fetch(*pair.a);
        for (auto* s : report.ofType("outbound-rtp"))
            if (auto v = s->number("keyFramesEncoded"))
                return int(*v);
        return -1;
    };
    for (int round = 0; round < 2; ++round) {
        waitUntil([] { return false; }, 400); // past the receiver's request spacing
        const int keysBefore = keyFrames(), framesBefore = renderer.frames;
        receiver->requestKeyFrame(round == 1);
        EXPECT_TRUE(
            waitUntil([&] { return keyFrames() > keysBefore && renderer.frames > framesBefore; }, 15000))
            << "round " << round << ": key frames " << keysBefore << " -> " << keyFrames() << ", pictures "
            << framesBefore << " -> " << renderer.frames;
    }
    EXPECT_EQ(renderer.width, 640);
    EXPECT_EQ(renderer.height, 360);
    remote->removeRenderer(&renderer);
}

TEST(Video, RenegotiationAddsASecondTrackAndEncodingsTakeEffect)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto first = factory.createVideoSource(false);
    pair.a->addTransceiver(
        factory.createVideoTrack(first), { RtpTransceiverDirection::sendOnly, { "s1" }, {} });
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(pushFramesUntil(
        *first, 320, 240, [&] { return pair.db.receivers.size() == 1; }, 90));

    // Second track, renegotiated on the same connection; its layer is sent at half size.
    auto second = factory.createVideoSource(false);
    RtpEncodingParameters half;
    half.scaleResolutionDownBy = 2.0;
    half.maxBitrateBps = 500'000;
    auto sender2 = pair.a
                       ->addTransceiver(factory.createVideoTrack(second),
                           { RtpTransceiverDirection::sendOnly, { "s2" }, { half } })
                       ->sender();
    ASSERT_TRUE(pair.negotiate());
    CountingRenderer r2;
    auto pushBoth = [&](auto done) {
        QElapsedTimer clock;
        clock.start();
        for (int n = 0; n < 150 && !done(); ++n) {
            auto b1 = PlanarBuffer::create(320, 240), b2 = PlanarBuffer::create(640, 480);
            first->pushFrame(VideoFrame(b1, VideoRotation::rotation0, clock.nsecsElapsed()));
            second->pushFrame(VideoFrame(b2, VideoRotation::rotation0, clock.nsecsElapsed()));
            waitUntil([&] { return clock.elapsed() >= (n + 1) * 33; }, 100);
        }
        return done();
    };
    ASSERT_TRUE(pushBoth([&] { return pair.db.receivers.size() == 2; }));
    auto remote2 = std::dynamic_pointer_cast<VideoTrack>(pair.db.receivers[1]->track());
    ASSERT_TRUE(remote2);
    remote2->addRenderer(&r2);
    ASSERT_TRUE(pushBoth([&] { return r2.frames >= 10; }));
    EXPECT_EQ(r2.width, 320);
    EXPECT_EQ(r2.height, 240);

    // Deactivating the only encoding stops the frames; bad parameters are refused.
    auto p = sender2->parameters();
    ASSERT_EQ(p.encodings.size(), 1u);
    EXPECT_TRUE(p.encodings[0].ssrc.has_value());
    EXPECT_EQ(p.encodings[0].maxBitrateBps, 500'000);
    auto bad = p;
    bad.encodings[0].scaleResolutionDownBy = 0.5;
    EXPECT_THROW(sender2->setParameters(bad), WebRtcError);
    bad = p;
    bad.encodings.push_back({});
    EXPECT_THROW(sender2->setParameters(bad), WebRtcError);
    p.encodings[0].isActive = false;
    sender2->setParameters(p);
    // Frames in flight drain: none has arrived over the last 15 pushes (half a second).
    int drained = r2.frames, quiet = 0;
    pushBoth([&] {
        quiet = r2.frames == drained ? quiet + 1 : 0;
        drained = r2.frames;
        return quiet > 15;
    });
    const int frozen = r2.frames;
    pushBoth([] { return false; });
    EXPECT_LE(r2.frames - frozen, 1);
    remote2->removeRenderer(&r2);
}

// Streams of either codec added one at a time to one bundled connection, as codec swaps add them:
// the media stack's check of each stream's FEC decoder against the transceivers of the other
// codec's streams (a warning per pair, each time a stream is added) stays out of the log.
TEST(Video, StreamsAddedToOneTransportLogNoLineForEachOtherStreamsDecoder)
{
    struct Captured {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    auto captured = std::make_shared<Captured>();
    struct SinkScope {
        ~SinkScope() { setLogSink({}); }
    } scope;
    setLogSink(
        [captured](LogSeverity, const std::string& line) {
            std::lock_guard lock(captured->mutex);
            captured->lines.push_back(line);
        },
        LogSeverity::warning);

    PeerConnectionFactory factory;
    PeerPair pair(factory);
    std::vector<std::shared_ptr<VideoSource>> sources;
    for (size_t n = 1; n <= 4; ++n) {
        sources.push_back(factory.createVideoSource(false));
        auto transceiver = pair.a->addTransceiver(factory.createVideoTrack(sources.back()),
            { RtpTransceiverDirection::sendOnly, { "s" + std::to_string(n) }, {} });
        const std::string codec = n % 2 == 1 ? "H264" : "H265";
        std::vector<RtpCodecCapability> preferred;
        for (const auto& c : factory.rtpSenderCapabilities(MediaKind::video).codecs)
            if (c.name == codec)
                preferred.insert(preferred.begin(), c);
            else
                preferred.push_back(c);
        transceiver->setCodecPreferences(preferred);
        ASSERT_TRUE(pair.negotiate());
        ASSERT_TRUE(pair.waitConnected());
        QElapsedTimer clock;
        clock.start();
        for (int frame = 0; frame < 150 && pair.db.receivers.size() < n; ++frame) {
            for (auto& source : sources)
                source->pushFrame(VideoFrame(
                    PlanarBuffer::create(320, 240), VideoRotation::rotation0, clock.nsecsElapsed()));
            waitUntil([&] { return clock.elapsed() >= (frame + 1) * 33; }, 100);
        }
        ASSERT_EQ(pair.db.receivers.size(), n) << "stream " << n << " was not received";
    }
    std::lock_guard lock(captured->mutex);
    const auto noise
        = std::count_if(captured->lines.begin(), captured->lines.end(), [](const std::string& line) {
              return line.find("failed to match fec decoder") != std::string::npos;
          });
    EXPECT_EQ(noise, 0) << noise << " of " << captured->lines.size() << " lines";
}

// The first decoder a stream gets has gone wrong: it refuses every unit, or takes them and gives
// no picture. The ones made after it are the stock decoders.
struct WedgedFirstDecoders : VideoDecoderFactory {
    enum class Fault { refusesEveryUnit, givesNoPicture };
    struct Wedged : VideoDecoder {
        Wedged(Fault fault, std::atomic<int>& units)
            : fault(fault)
            , units(units)
        {
        }
        void setCallback(DecodedFrameCallback) override { }
        int startDecode(int) override { return kVideoCodecOk; }
        int decode(const EncodedImage&, bool) override
        {
            ++units;
            return fault == Fault::refusesEveryUnit ? kVideoCodecError : kVideoCodecOk;
        }
        int releaseDecoder() override { return kVideoCodecOk; }
        std::string implementationName() const override { return "wedged"; }
        Fault fault;
        std::atomic<int>& units;
    };
    explicit WedgedFirstDecoders(Fault fault)
        : fault(fault)
    {
    }
    std::vector<VideoCodecInfo> supportedCodecs() const override { return stock.supportedCodecs(); }
    std::unique_ptr<VideoDecoder> createDecoder(const VideoCodecInfo& info) override
    {
        if (++made == 1)
            return std::make_unique<Wedged>(fault, wedgedUnits);
        return stock.createDecoder(info);
    }
    DefaultVideoDecoderFactory stock;
    Fault fault;
    std::atomic<int> made { 0 }, wedgedUnits { 0 };
};

// A stream whose frames keep arriving with no picture for a few seconds starts its decoding
// afresh: a new decoder takes the next key frame, asked for in full, and the picture comes back,
// whether the first decoder refused every unit (the key frames each refusal asked for came and
// went, as the host answered a swapped-in track's viewer) or swallowed them. The wait is a
// correctness bound; the log says what was done.
TEST(Video, AStreamWithoutAPictureForAFewSecondsStartsItsDecodingAfresh)
{
    using Fault = WedgedFirstDecoders::Fault;
    for (const auto& [fault, name] : { std::pair { Fault::refusesEveryUnit, "refuses every unit" },
             std::pair { Fault::givesNoPicture, "gives no picture" } }) {
        SCOPED_TRACE(std::string("the first decoder ") + name);
        auto decoders = std::make_shared<WedgedFirstDecoders>(fault);
        PeerConnectionFactory factory(nullptr, decoders);
        PeerPair pair(factory);
        LogLines log;
        auto source = factory.createVideoSource(true);
        pair.a->addTransceiver(
            factory.createVideoTrack(source), { RtpTransceiverDirection::sendOnly, { "screen" }, {} });
        ASSERT_TRUE(pair.negotiate());
        ASSERT_TRUE(pair.waitConnected());
        ASSERT_TRUE(pushFramesUntil(
            *source, 640, 360, [&] { return !pair.db.receivers.empty(); }, kStepFrames));
        auto remote = std::dynamic_pointer_cast<VideoTrack>(pair.db.receivers.front()->track());
        ASSERT_TRUE(remote);
        CountingRenderer renderer;
        remote->addRenderer(&renderer);
        EXPECT_TRUE(pushFramesUntil(
            *source, 640, 360, [&] { return renderer.frames >= 5; }, kStepFrames))
            << "the picture never came back (" << decoders->made << " decoders made)";
        EXPECT_GE(decoders->wedgedUnits, 1) << "the wedged decoder was given nothing";
        EXPECT_GE(decoders->made, 2);
        EXPECT_GE(log.count("decoding starts afresh, with a new decoder and a full key frame asked for"), 1);
        remote->removeRenderer(&renderer);
        pair.a->close();
        pair.b->close();
    }
}

// Several encodings (simulcast layers) on one sender: one stream goes out, that of the largest
// active layer, and the active flags switch between layers while sending.
TEST(Video, TheLargestActiveLayerIsSent)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto source = factory.createVideoSource(false);
    auto layer = [](const char* rid, double scale, int maxBps) {
        RtpEncodingParameters e;
        e.rid = rid;
        e.scaleResolutionDownBy = scale;
        e.maxBitrateBps = maxBps;
        return e;
    };
    auto sender = pair.a
                      ->addTransceiver(factory.createVideoTrack(source),
                          { RtpTransceiverDirection::sendOnly, { "s" },
                              { layer("q", 4, 150'000), layer("h", 2, 500'000), layer("f", 1, 1'500'000) } })
                      ->sender();
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(pushFramesUntil(
        *source, 640, 480, [&] { return !pair.db.receivers.empty(); }, 90));
    auto remote = std::dynamic_pointer_cast<VideoTrack>(pair.db.receivers[0]->track());
    ASSERT_TRUE(remote);
    CountingRenderer renderer;
    remote->addRenderer(&renderer);
    struct Step {
        bool q, h, f;
        int width;
        double targetCap;
    };
    const Step steps[] = {
        { true, true, true, 640, 1'500'000 },
        { true, true, false, 320, 500'000 },
        { true, false, false, 160, 150'000 },
        { false, true, true, 640, 1'500'000 },
    };
    for (const auto& step : steps) {
        auto p = sender->parameters();
        ASSERT_EQ(p.encodings.size(), 3u);
        p.encodings[0].isActive = step.q;
        p.encodings[1].isActive = step.h;
        p.encodings[2].isActive = step.f;
        sender->setParameters(p);
        EXPECT_TRUE(pushFramesUntil(
            *source, 640, 480, [&] { return renderer.width == step.width; }, 90))
            << step.width;
        double target = -1;
        std::string rid;
        const auto report = fetch(*pair.a);
        for (auto* s : report.ofType("outbound-rtp")) {
            target = s->number("targetBitrate").value_or(-1);
            rid = s->text("rid").value_or("");
        }
        EXPECT_GT(target, 0) << step.width;
        EXPECT_LE(target, step.targetCap) << step.width;
        EXPECT_EQ(rid, step.f ? "f" : step.h ? "h" : "q");
    }
    remote->removeRenderer(&renderer);
}

TEST(Audio, PushedPcmArrivesAsPcm)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto source = factory.createAudioSource();
    pair.a->addTrack(factory.createAudioTrack(source), { "mic" });
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());
    PcmSink sink;
    std::shared_ptr<AudioTrack> remote;
    QElapsedTimer clock;
    clock.start();
    std::vector<int16_t> tone(480 * 2);
    for (int n = 0; n < 300 && sink.samples < 48000 / 2; ++n) { // 10 ms chunks, up to 3 s
        for (int i = 0; i < 480; ++i)
            tone[2 * i] = tone[2 * i + 1]
                = int16_t(8000 * std::sin(2 * M_PI * 440 * (n * 480 + i) / 48000.0));
        source->pushPcm(tone.data(), 480, 48000, 2);
        if (!remote && !pair.db.receivers.empty()) {
            remote = std::dynamic_pointer_cast<AudioTrack>(pair.db.receivers.front()->track());
            ASSERT_TRUE(remote);
            remote->addSink(&sink);
        }
        waitUntil([&] { return clock.elapsed() >= (n + 1) * 10; }, 50);
    }
    EXPECT_GE(sink.samples, 48000 / 2);
    EXPECT_EQ(sink.rate, 48000);
    EXPECT_GT(sink.peak, 2000); // the tone, not silence
    if (remote)
        remote->removeSink(&sink);
}

// What one sender's RTP packets held: how many, and the most NAL units one aggregation packet
// (STAP-A) carried.
struct SentNalUnits {
    std::atomic<int> packets { 0 };
    std::atomic<int> mostInOnePacket { 0 };

    void take(GstBuffer* buffer)
    {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
            return;
        const auto* p = static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        const size_t size = gst_rtp_buffer_get_payload_len(&rtp);
        int units = size > 0 ? 1 : 0;
        if (size > 0 && (p[0] & 0x1f) == 24) { // STAP-A: 16-bit sizes, each before its unit
            units = 0;
            for (size_t at = 1; at + 2 <= size; ++units)
                at += 2 + ((size_t(p[at]) << 8) | p[at + 1]);
        }
        gst_rtp_buffer_unmap(&rtp);
        ++packets;
        mostInOnePacket = std::max<int>(mostInOnePacket, units);
    }
};

// A browser's H.264 depacketizer gives up on a packet of ten or more NAL units and drops its
// frame. x264's sliced threads cut each picture into a slice per thread, tiny where the picture
// stands still; packed together they made such packets, and a web seat's picture stopped.
TEST(Video, H264PacketsOfAStillPictureHoldFewerThanTenNalUnitsEach)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto source = factory.createVideoSource(true);
    RtpTransceiverInit init;
    init.direction = RtpTransceiverDirection::sendOnly;
    init.streamIds = { "screen" };
    ASSERT_TRUE(pair.a->addTransceiver(factory.createVideoTrack(source), init)->sender());
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());
    GstPad* payloaded = nullptr;
    detail::forEachElementWithin(detail::sharedPipeline(), [&](GstElement* e) {
        if (!payloaded && detail::isMadeBy(e, "rtph264pay"))
            payloaded = gst_element_get_static_pad(e, "src");
    });
    ASSERT_TRUE(payloaded) << "no H.264 payloader in the sending chain";
    SentNalUnits sent;
    platform::handoverSent(); // `sent` is ready before the streaming thread sees it
    const gulong probe = gst_pad_add_probe(
        payloaded, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            const platform::HandoverScope handover;
            auto* into = static_cast<SentNalUnits*>(data);
            if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
                GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
                for (guint i = 0; i < gst_buffer_list_length(list); ++i)
                    into->take(gst_buffer_list_get(list, i));
            } else {
                into->take(GST_PAD_PROBE_INFO_BUFFER(info));
            }
            return GST_PAD_PROBE_OK;
        },
        &sent, nullptr);
    // A 1280 × 720 picture whose top quarter changes, the rest black: a screen mostly at rest.
    pushFramesUntil(
        *source, 1280, 720, [] { return false; }, 60);
    gst_pad_remove_probe(payloaded, probe);
    gst_object_unref(payloaded);
    EXPECT_GT(sent.packets, 60);
    EXPECT_LT(sent.mostInOnePacket, 10);
}

} // namespace
} // namespace kovra::webrtc::test
