#include "webrtc/internal/decode_queue.h"
#include "webrtc/internal/frame_transform_probe.h"
#include "webrtc/internal/gst_glue.h"
#include "webrtc/internal/media_streams.h"
#include "webrtc/internal/receive_state.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUuid>
#include <gst/video/video.h>

#include <cstring>

namespace kovra::webrtc::detail {

// ---- one received stream -----------------------------------------------------------------

ReceiveState::~ReceiveState()
{
    stopDecodingThread();
    if (decoder)
        decoder->releaseDecoder();
    if (teeSink)
        gst_object_unref(teeSink);
}

void ReceiveState::requestKeyFrame(bool fir)
{
    const int64_t now = monotonicNs();
    int64_t last = lastKeyRequestNs;
    if (now - last < 300'000'000 || !lastKeyRequestNs.compare_exchange_strong(last, now))
        return;
    sendKeyFrameRequest(fir);
}

void ReceiveState::requestKeyFrameSpaced(int64_t intervalNs)
{
    int64_t delayNs = 0;
    {
        std::lock_guard lock(spacingMutex);
        if (keyRequestDeferred)
            return;
        const int64_t now = monotonicNs();
        const int64_t last = lastKeyRequestNs;
        if (last == 0 || now - last >= intervalNs) {
            lastKeyRequestNs = now;
        } else {
            keyRequestDeferred = true;
            delayNs = last + intervalNs - now;
        }
    }
    if (delayNs == 0) {
        sendKeyFrameRequest(false);
        return;
    }
    const int delayMs = int((delayNs + 999'999) / 1'000'000);
    postToMain([weak = weak_from_this(), delayMs] {
        QTimer::singleShot(delayMs, QCoreApplication::instance(), [weak] {
            auto self = weak.lock();
            if (!self)
                return;
            {
                std::lock_guard lock(self->spacingMutex);
                self->keyRequestDeferred = false;
                self->lastKeyRequestNs = monotonicNs();
            }
            self->sendKeyFrameRequest(false);
        });
    });
}

void ReceiveState::sendKeyFrameRequest(bool fir)
{
    if (!teeSink)
        return;
    GstEvent* ev = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, fir, 0);
    gst_pad_push_event(teeSink, ev);
}

namespace {

// Until a key frame has come the parser drops the delta frames it cannot start from, so nothing
// reaches the decoder to ask for one (a subscriber whose first request was lost would wait for
// ever): delta frames entering the parser before a key frame has left it ask for one, spaced a
// second apart. A key frame entering is not enough: one the parser cannot start from (its
// parameter sets lost on the way) is dropped there like the deltas after it. Every frame entering
// also feeds the picture watch.
void askForTheFirstKeyFrame(GstElement* framesIn, const std::shared_ptr<ReceiveState>& state)
{
    GstPad* parserIn = gst_element_get_static_pad(framesIn, "src");
    auto* watched = new std::weak_ptr<ReceiveState>(state);
    platform::handoverSent(); // GStreamer's locks, which hand it to the probe, are unseen
    gst_pad_add_probe(
        parserIn, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            const platform::HandoverScope handover;
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            const auto self = static_cast<std::weak_ptr<ReceiveState>*>(data)->lock();
            if (!buffer || !self)
                return GST_PAD_PROBE_OK;
            self->watchForPictures(monotonicNs());
            if (self->keyFrameArrived.load())
                return GST_PAD_PROBE_OK;
            if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
                self->requestKeyFrameSpaced(1'000'000'000);
            return GST_PAD_PROBE_OK;
        },
        watched,
        [](gpointer data) {
            platform::handoverReceived();
            delete static_cast<std::weak_ptr<ReceiveState>*>(data);
        });
    gst_object_unref(parserIn);
}

} // namespace

void ReceiveState::watchForPictures(int64_t nowNs)
{
    const int64_t lastArrival = lastFrameArrivalNs.exchange(nowNs);
    int64_t since = pictureWaitSinceNs.load();
    // A hidden or disabled track shows nothing by design: its wait starts when it is shown.
    if (since == 0 || !videoTrack->shouldReceive() || !videoTrack->isEnabled()) {
        pictureWaitSinceNs.compare_exchange_strong(since, nowNs);
        return;
    }
    if (!pictureOverdue(nowNs, since) || !pictureWaitSinceNs.compare_exchange_strong(since, nowNs))
        return;
    // Asking for key frames again and again has not brought a picture back (the decoder refuses
    // or swallows what it is given, or the key frames never get through the parser): a new
    // decoder takes the next key frame, the first-key-frame requests resume, and a full key frame
    // (FIR) is asked for now.
    const uint64_t starts = ++freshStarts;
    freshStartWanted = true;
    keyFrameArrived = false;
    // A frame after a stretch with none (a still screen sends nothing; a cut link brings nothing,
    // and a cut before the media server leaves no gap in what reaches here) also starts afresh:
    // its references may be gone. The line says which it was.
    const std::string bound = std::to_string(kPictureOverdueNs / 1'000'000'000);
    const std::string what = lastArrival > 0 && nowNs - lastArrival >= kPictureOverdueNs
        ? "its first frame after " + std::to_string((nowNs - lastArrival) / 1'000'000'000)
            + " s with none (a still screen or a cut link)"
        : "no picture for " + bound + " s while its frames arrive";
    log(LogSeverity::warning,
        "stream " + std::to_string(ssrc) + ": " + what + " (" + std::to_string(framesDecoded.load())
            + " decoded before): decoding starts afresh, with a new decoder and a full key frame asked "
              "for (fresh start "
            + std::to_string(starts) + ")");
    {
        std::lock_guard lock(spacingMutex);
        lastKeyRequestNs = nowNs;
    }
    sendKeyFrameRequest(true);
}

void ReceiveState::startDecodingThread()
{
    decodeThread = std::thread([this] { decodeLoop(); });
}

void ReceiveState::stopDecodingThread()
{
    {
        std::lock_guard lock(decodeMutex);
        stopDecoding = true;
        waiting.clear();
    }
    decodeWake.notify_all();
    if (decodeThread.joinable())
        decodeThread.join();
}

void ReceiveState::decodeLoop()
{
    for (;;) {
        WaitingFrame next;
        {
            std::unique_lock lock(decodeMutex);
            decodeWake.wait(lock, [this] { return stopDecoding || !waiting.empty(); });
            if (stopDecoding)
                return;
            next = std::move(waiting.front());
            waiting.pop_front();
            {
                std::lock_guard timingsLock(timingsMutex);
                timings.queueDelaySeconds += double(monotonicNs() - next.arrivedNs) / 1e9;
                ++timings.queueEmitted;
            }
            if (backlogCut) {
                // Frames were given up: what follows lacks its references until a key frame.
                backlogCut = false;
                if (sawKeyFrame && next.image.frameType != VideoFrameType::videoFrameKey)
                    waitingForKeyFrame = true;
            }
        }
        decode(next.image, next.discont);
    }
}

// Streaming thread: hands an access unit to the decoding thread. When the decoder is too far
// behind, the backlog is given up up to a key frame (or entirely, and one is asked for).
void ReceiveState::enqueue(EncodedImage image, bool discont)
{
    ++framesReceived;
    BacklogCut cut;
    {
        std::lock_guard lock(decodeMutex);
        if (stopDecoding)
            return;
        waiting.push_back({ std::move(image), discont, monotonicNs() });
        cut = cutBacklog(waiting,
            [](const WaitingFrame& f) { return f.image.frameType == VideoFrameType::videoFrameKey; });
        if (cut.discard > 0) {
            waiting.erase(waiting.begin(), waiting.begin() + std::ptrdiff_t(cut.discard));
            framesDroppedBehindDecoder += cut.discard;
            backlogCut = backlogCut || cut.awaitKeyFrame;
        }
    }
    decodeWake.notify_one();
    if (cut.discard > 0)
        log(LogSeverity::warning,
            "the decoder fell behind: " + std::to_string(cut.discard) + " received frames given up");
    if (cut.awaitKeyFrame)
        requestKeyFrame(false);
}

GstFlowReturn ReceiveState::onVideoSample(GstAppSink* sink)
{
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_EOS;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        EncodedImage image;
        image.buffer.assign(map.data, map.data + map.size);
        image.frameType = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)
            ? VideoFrameType::videoFrameDelta
            : VideoFrameType::videoFrameKey;
        if (image.frameType == VideoFrameType::videoFrameKey)
            keyFrameArrived = true; // through the parser: the first-key-frame requests stop
        image.timeStampNs = GST_BUFFER_PTS_IS_VALID(buffer) ? int64_t(GST_BUFFER_PTS(buffer)) : 0;
        image.timeStamp = uint32_t(image.timeStampNs / 1000 * 9 / 100);
        const bool discont = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        gst_buffer_unmap(buffer, &map);
        enqueue(std::move(image), discont);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// Decoding thread.
void ReceiveState::decode(const EncodedImage& image, bool discont)
{
    const bool key = image.frameType == VideoFrameType::videoFrameKey;
    // A gap in the stream (lost packets) leaves later delta frames without their references:
    // they are not decoded until the next key frame, which is asked for.
    if (discont && sawKeyFrame && !key)
        waitingForKeyFrame = true;
    if (!videoTrack->shouldReceive() || !videoTrack->isEnabled())
        return;
    if (freshStartWanted.exchange(false)) {
        if (decoder) {
            decoder->releaseDecoder();
            decoder.reset();
        }
        sawKeyFrame = false;
        waitingForKeyFrame = false;
    }
    if ((!sawKeyFrame || waitingForKeyFrame) && !key) {
        ++framesDroppedAwaitingKeyFrame;
        requestKeyFrame(false);
        return; // nothing decodable before the next key frame
    }
    const bool missingFrames = waitingForKeyFrame;
    waitingForKeyFrame = false;
    sawKeyFrame = true;
    if (!decoder) {
        decoder = decoderFactory ? decoderFactory->createDecoder({ codecName, {} }) : nullptr;
        if (!decoder || decoder->startDecode(2) != kVideoCodecOk) {
            log(LogSeverity::error, "no decoder for " + codecName);
            decoder.reset();
            decoderFactory.reset();
            return;
        }
        decoderImplementation = decoder->implementationName();
        decoder->setCallback([this](const VideoFrame& frame) {
            ++framesDecoded;
            width = frame.width();
            height = frame.height();
            noteDecoded(monotonicNs());
            size_t behind = 0;
            {
                std::lock_guard lock(decodeMutex);
                behind = waiting.size();
            }
            if (!showDecodedPicture(behind, staleSkippedInARow)) {
                ++staleSkippedInARow;
                ++stalePicturesNotShown;
                return;
            }
            staleSkippedInARow = 0;
            videoTrack->source()->pushFrame(frame);
        });
    }
    if (key)
        ++keyFramesDecoded;
    const int64_t started = monotonicNs();
    const auto result = decoder->decode(image, missingFrames);
    {
        std::lock_guard timingsLock(timingsMutex);
        timings.decodeSeconds += double(monotonicNs() - started) / 1e9;
    }
    if (result != kVideoCodecOk)
        requestKeyFrame(false);
}

void ReceiveState::noteDecoded(int64_t now)
{
    pictureWaitSinceNs = now;
    std::lock_guard lock(timingsMutex);
    if (timings.lastDecodedNs > 0) {
        const double gap = double(now - timings.lastDecodedNs) / 1e9;
        timings.interFrameSeconds += gap;
        timings.squaredInterFrameSeconds += gap * gap;
    }
    timings.lastDecodedNs = now;
    timings.recentDecodedNs.push_back(now);
    while (!timings.recentDecodedNs.empty() && now - timings.recentDecodedNs.front() > 1'000'000'000)
        timings.recentDecodedNs.pop_front();
}

GstFlowReturn ReceiveState::onAudioSample(GstAppSink* sink)
{
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_EOS;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    int rate = 48000, channels = 2;
    if (caps) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        gst_structure_get_int(s, "rate", &rate);
        gst_structure_get_int(s, "channels", &channels);
    }
    GstMapInfo map;
    if (buffer && channels > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        std::vector<int16_t> pcm(map.size / sizeof(int16_t));
        std::memcpy(pcm.data(), map.data, pcm.size() * sizeof(int16_t));
        gst_buffer_unmap(buffer, &map);
        // The source's volume is a playout gain (applied by the device module's mix): sinks
        // get the audio as received, also when playout is turned down to 0.
        ++framesReceived;
        if (audioTrack->isEnabled())
            audioTrack->source()->pushPcm(pcm.data(), int(pcm.size()) / channels, rate, channels);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// ---- a transceiver's receive chain -------------------------------------------------------

void TransceiverEntry::attachReceivePad(GstPad* pad, const Configuration& config,
    const std::shared_ptr<VideoDecoderFactory>& decoders, const SectionStreams& streams,
    std::mutex& entriesLock)
{
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const std::string media
        = gst_structure_get_string(s, "media") ? gst_structure_get_string(s, "media") : "";
    const std::string encoding = gst_structure_get_string(s, "encoding-name")
        ? upper(gst_structure_get_string(s, "encoding-name"))
        : "";
    guint ssrc = 0;
    if (gst_structure_get_uint(s, "ssrc", &ssrc))
        receiveSsrc = ssrc;
    // Kept for forwarding: the tee has no caps of its own until the first packet passed it.
    if (receiveCaps)
        gst_caps_unref(receiveCaps);
    receiveCaps = caps;
    kind = media == "audio" ? MediaKind::audio : MediaKind::video;
    setAnnouncedStreams(streams);
    // The remote track carries the id its sender announced; a made-up one only when none was.
    const std::string trackId = streams.trackId
        ? *streams.trackId
        : QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();

    auto state = std::make_shared<ReceiveState>();
    state->kind = kind;
    state->ssrc = ssrc;
    state->codecName = encoding == "H265" ? "H265" : encoding;
    state->decoderFactory = decoders;
    if (kind == MediaKind::video)
        state->videoTrack = std::make_shared<VideoTrack>(trackId, std::make_shared<VideoSource>(false));
    else
        state->audioTrack = std::make_shared<AudioTrack>(trackId, std::make_shared<AudioSource>());

    GstElement* tee = makeElement("tee");
    g_object_set(tee, "allow-not-linked", TRUE, nullptr);
    addElement(tee);
    receiveTee = tee;
    state->teeSink = gst_element_get_static_pad(tee, "sink");
    std::vector<GstElement*> chain;
    GstElement* framesIn = nullptr; // where received frames meet the receiver's transformer
    if (config.decodeReceivedMedia) {
        GstElement* queue = makeElement("queue");
        chain.push_back(queue);
        GstElement* sink = makeElement("appsink");
        g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 64u, "drop", TRUE, nullptr);
        GstAppSinkCallbacks callbacks {};
        if (kind == MediaKind::video && (encoding == "H264" || encoding == "H265")) {
            const bool hevc = encoding == "H265";
            chain.push_back(makeElement(hevc ? "rtph265depay" : "rtph264depay"));
            // Whole access units out of the depayloader, so that the receiver's transformer
            // sees (and the parser gets back) one frame per buffer.
            auto accessUnits = [&] {
                GstElement* filter = makeElement("capsfilter");
                GstCaps* au = gst_caps_new_simple(hevc ? "video/x-h265" : "video/x-h264", "stream-format",
                    G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING, "au", nullptr);
                g_object_set(filter, "caps", au, nullptr);
                gst_caps_unref(au);
                return filter;
            };
            framesIn = accessUnits();
            chain.push_back(framesIn);
            askForTheFirstKeyFrame(framesIn, state);
            chain.push_back(makeElement(hevc ? "h265parse" : "h264parse"));
            chain.push_back(accessUnits());
            callbacks.new_sample = [](GstAppSink* sink, gpointer data) {
                const GstFlowReturn flow
                    = (*static_cast<std::shared_ptr<ReceiveState>*>(data))->onVideoSample(sink);
                platform::handoverSent(); // the state is freed with the sink, on another thread
                return flow;
            };
            state->startDecodingThread();
        } else if (kind == MediaKind::audio && encoding == "OPUS") {
            chain.push_back(makeElement("rtpopusdepay"));
            framesIn = chain.back();
            chain.push_back(makeElement("opusdec"));
            chain.push_back(makeElement("audioconvert"));
            chain.push_back(makeElement("audioresample"));
            GstElement* filter = makeElement("capsfilter");
            GstCaps* pcm = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, 48000, nullptr);
            g_object_set(filter, "caps", pcm, nullptr);
            gst_caps_unref(pcm);
            chain.push_back(filter);
            callbacks.new_sample = [](GstAppSink* sink, gpointer data) {
                const GstFlowReturn flow
                    = (*static_cast<std::shared_ptr<ReceiveState>*>(data))->onAudioSample(sink);
                platform::handoverSent(); // the state is freed with the sink, on another thread
                return flow;
            };
        } else {
            log(LogSeverity::warning,
                "received " + media + " in " + encoding + ", which is not decoded here");
            gst_object_unref(sink);
            for (GstElement* e : chain)
                gst_object_unref(gst_object_ref_sink(e));
            chain.clear();
        }
        if (!chain.empty()) {
            chain.push_back(sink);
            gst_app_sink_set_callbacks(
                GST_APP_SINK(sink), &callbacks, new std::shared_ptr<ReceiveState>(state), [](gpointer d) {
                    platform::handoverReceived();
                    delete static_cast<std::shared_ptr<ReceiveState>*>(d);
                });
            // The app sink's callback owns a reference; `state` lives as long as the sink.
        }
    }
    if (chain.empty())
        framesIn = nullptr;
    if (framesIn) {
        GstPad* framesOut = gst_element_get_static_pad(framesIn, "src");
        addFrameTransformProbe(framesOut, receiveTransform, kind, state->codecName, receiveSsrc.value_or(0));
        gst_object_unref(framesOut);
    }
    for (GstElement* e : chain)
        addElement(e);
    GstElement* prev = tee;
    for (GstElement* e : chain) {
        if (!gst_element_link(prev, e))
            throw WebRtcError(WebRtcError::Kind::operationFailed, "cannot build the receive chain");
        prev = e;
    }
    for (GstElement* e : chain)
        gst_element_sync_state_with_parent(e);
    gst_element_sync_state_with_parent(tee);
    GstPad* teeSink = gst_element_get_static_pad(tee, "sink");
    const bool ok = gst_pad_link(pad, teeSink) == GST_PAD_LINK_OK;
    gst_object_unref(teeSink);
    if (!ok)
        throw WebRtcError(WebRtcError::Kind::operationFailed, "cannot link a received stream");
    std::lock_guard lock(entriesLock);
    receive = state;
}

} // namespace kovra::webrtc::detail
