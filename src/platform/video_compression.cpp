#include "platform/video_compression.h"

#include "platform/cpu_cores.h"
#include "platform/linux/frame_rate_control.h"
#include "platform/linux/libav_pixel_format.h"
#include "platform/linux/x265_encoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <malloc.h>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
}

namespace kovra::platform {

// ---- NAL helpers ----

namespace nal {

std::vector<std::vector<uint8_t>> splitAnnexB(const uint8_t* data, size_t size)
{
    std::vector<std::vector<uint8_t>> units;
    if (!data)
        return units;
    // Positions just after each start code (00 00 01 or 00 00 00 01).
    std::vector<std::pair<size_t, size_t>> starts; // (start code begin, payload begin)
    for (size_t i = 0; i + 2 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            size_t begin = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
            starts.emplace_back(begin, i + 3);
            i += 2;
        }
    }
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t from = starts[k].second;
        size_t to = k + 1 < starts.size() ? starts[k + 1].first : size;
        // Trailing zero bytes belong to the next start code or are padding.
        while (to > from && data[to - 1] == 0)
            --to;
        if (to > from)
            units.emplace_back(data + from, data + to);
    }
    return units;
}

int unitType(VideoCodecType codec, const std::vector<uint8_t>& unit)
{
    if (unit.empty())
        return -1;
    return codec == VideoCodecType::Hevc ? (unit[0] >> 1) & 0x3f : unit[0] & 0x1f;
}

bool isParameterSet(VideoCodecType codec, const std::vector<uint8_t>& unit)
{
    const int type = unitType(codec, unit);
    if (codec == VideoCodecType::Hevc)
        return type == 32 || type == 33 || type == 34;
    return type == 7 || type == 8;
}

} // namespace nal

// ---- session ----

namespace {

enum class Kind { Boolean, Number, Text, List };

struct KeyInfo {
    const char* key;
    Kind kind;
};

const KeyInfo kSupportedKeys[] = {
    { CompressionProperty::profileLevel, Kind::Text },
    { CompressionProperty::realTime, Kind::Boolean },
    { CompressionProperty::allowFrameReordering, Kind::Boolean },
    { CompressionProperty::averageBitRate, Kind::Number },
    { CompressionProperty::dataRateLimits, Kind::List },
    { CompressionProperty::expectedFrameRate, Kind::Number },
    { CompressionProperty::maxKeyFrameInterval, Kind::Number },
    { CompressionProperty::maxKeyFrameIntervalDuration, Kind::Number },
    { CompressionProperty::maxFrameDelayCount, Kind::Number },
    { CompressionProperty::prioritizeEncodingSpeedOverQuality, Kind::Boolean },
    { CompressionProperty::quality, Kind::Number },
    { CompressionProperty::colorPrimaries, Kind::Text },
    { CompressionProperty::transferFunction, Kind::Text },
    { CompressionProperty::yCbCrMatrix, Kind::Text },
};

const KeyInfo* findKey(const std::string& key)
{
    for (const auto& info : kSupportedKeys) {
        if (key == info.key)
            return &info;
    }
    return nullptr;
}

std::optional<double> asNumber(const VideoPropertyValue& value)
{
    if (auto* i = std::get_if<int64_t>(&value))
        return double(*i);
    if (auto* d = std::get_if<double>(&value))
        return *d;
    if (auto* b = std::get_if<bool>(&value))
        return *b ? 1.0 : 0.0;
    return std::nullopt;
}

struct ProfileRow {
    const char* name;
    VideoCodecType codec;
    AVPixelFormat format; // what the encoder is fed
    const char* libProfile;
};

// libx264 is fed 8-bit 4:2:0 as NV12, its own picture layout: the screen's frames come in it and
// go in as they are (no conversion, no buffer of ours), and other frames convert once, into it.
const ProfileRow kProfiles[] = {
    { ProfileLevel::hevcMain, VideoCodecType::Hevc, AV_PIX_FMT_YUV420P, "main" },
    { ProfileLevel::hevcMain10, VideoCodecType::Hevc, AV_PIX_FMT_YUV420P10LE, "main10" },
    { ProfileLevel::hevcMain444, VideoCodecType::Hevc, AV_PIX_FMT_YUV444P, "main444-8" },
    { ProfileLevel::hevcMain44410, VideoCodecType::Hevc, AV_PIX_FMT_YUV444P10LE, "main444-10" },
    { ProfileLevel::h264Baseline, VideoCodecType::H264, AV_PIX_FMT_NV12, "baseline" },
    { ProfileLevel::h264ConstrainedBaseline, VideoCodecType::H264, AV_PIX_FMT_NV12, "baseline" },
    { ProfileLevel::h264Main, VideoCodecType::H264, AV_PIX_FMT_NV12, "main" },
    { ProfileLevel::h264High, VideoCodecType::H264, AV_PIX_FMT_NV12, "high" },
    { ProfileLevel::h264ConstrainedHigh, VideoCodecType::H264, AV_PIX_FMT_NV12, "high" },
    { ProfileLevel::h264High44410, VideoCodecType::H264, AV_PIX_FMT_YUV444P10LE, "high444" },
};

const ProfileRow* findProfile(VideoCodecType codec, const std::string& name)
{
    for (const auto& row : kProfiles) {
        if (row.codec == codec && name == row.name)
            return &row;
    }
    return nullptr;
}

// What the encoder is opened with, derived from the properties.
struct EncoderConfig {
    const ProfileRow* profile = nullptr;
    int64_t bitRate = 0; // 0: constant quality
    int64_t maxRate = 0;
    int64_t bufferBits = 0;
    int fps = 30;
    int gop = 7200;
    std::optional<double> quality;
    bool speed = false;
    bool reorder = false;
    int maxDelay = 0; // frames the encoder may hold before output; 0: the library's own depth
};

// Runtime changes the codec library cannot take without reopening. Both libraries re-tune the
// average rate and its buffer model in place; libx265 is reopened for a frame-rate move of more
// than 25 %.
bool needsReopen(VideoCodecType codec, const EncoderConfig& open, const EncoderConfig& want)
{
    if (open.profile != want.profile || open.gop != want.gop || open.speed != want.speed
        || open.reorder != want.reorder || open.quality != want.quality || open.maxDelay != want.maxDelay
        || (open.bitRate == 0) != (want.bitRate == 0))
        return true;
    if (codec == VideoCodecType::H264)
        return false;
    return open.fps <= 0 ? want.fps > 0 : std::abs(double(want.fps - open.fps)) / double(open.fps) > 0.25;
}

struct Job {
    PixelBuffer::Ptr buffer;
    int64_t ptsUs = 0;
    EncodeFrameOptions options;
    CompressionOutputHandler handler;
};

// A frame's outcome, found under the codec lock and handed to its handler after it is released:
// handlers take their callers' locks, and those callers take the codec lock to prepare.
struct Outcome {
    CompressionOutputHandler handler;
    int32_t status = 0;
    uint32_t flags = 0;
    std::optional<EncodedSample> sample;
};

void handOut(std::vector<Outcome>& outcomes)
{
    for (auto& outcome : outcomes)
        outcome.handler(outcome.status, outcome.flags, outcome.sample ? &*outcome.sample : nullptr);
    outcomes.clear();
}

constexpr size_t kMaxQueuedFrames = 120; // drop policy: refuse new frames beyond this

} // namespace

struct VideoCompressionSession::Impl {
    CompressionSpec setup;

    mutable std::mutex mutex; // properties, queue, flags
    std::condition_variable wake;
    std::condition_variable idle;
    std::map<std::string, VideoPropertyValue> properties;
    std::deque<Job> queue;
    bool busy = false;
    bool stopping = false;
    bool invalid = false;

    std::mutex codecMutex; // codec state below; held by the worker while it encodes
    AVCodecContext* context = nullptr; // libx264
    std::unique_ptr<detail::X265Encoder> x265; // libx265, driven directly
    AVPixelFormat inputFormat = AV_PIX_FMT_NONE; // of the open encoder
    EncoderConfig openConfig;
    PixelTransfer transfer;
    PixelBufferPool::Ptr pool;
    detail::RateFollow follow; // libx264's rate scaled so its output follows the target
    detail::FrameCadence cadence; // and by how far apart the frames come
    int64_t lastPts = INT64_MIN;
    std::map<int64_t, Job> pending; // by codec pts
    std::vector<Outcome> outcomes; // found under codecMutex, handed out after it is released

    std::thread worker;

    ~Impl() { closeCodec(); }

    EncoderConfig configLocked() const
    {
        EncoderConfig config;
        auto text = [&](const char* key) -> std::string {
            auto it = properties.find(key);
            if (it == properties.end())
                return {};
            auto* s = std::get_if<std::string>(&it->second);
            return s ? *s : std::string();
        };
        auto number = [&](const char* key) -> std::optional<double> {
            auto it = properties.find(key);
            return it == properties.end() ? std::nullopt : asNumber(it->second);
        };
        std::string profile = text(CompressionProperty::profileLevel);
        if (profile.empty())
            profile = setup.codec == VideoCodecType::Hevc ? ProfileLevel::hevcMain
                                                          : ProfileLevel::h264ConstrainedBaseline;
        config.profile = findProfile(setup.codec, profile);
        config.bitRate = int64_t(number(CompressionProperty::averageBitRate).value_or(0));
        auto limits = properties.find(CompressionProperty::dataRateLimits);
        if (limits != properties.end()) {
            if (auto* list = std::get_if<std::vector<double>>(&limits->second);
                list && list->size() >= 2 && (*list)[1] > 0) {
                config.bufferBits = int64_t((*list)[0] * 8);
                config.maxRate = int64_t((*list)[0] * 8 / (*list)[1]);
            }
        }
        config.fps = std::clamp(
            int(std::lround(number(CompressionProperty::expectedFrameRate).value_or(30))), 1, 240);
        int gop = int(number(CompressionProperty::maxKeyFrameInterval).value_or(7200));
        if (auto seconds = number(CompressionProperty::maxKeyFrameIntervalDuration); seconds && *seconds > 0)
            gop = std::min<int>(gop, int(*seconds * config.fps));
        config.gop = std::clamp(gop, 1, 100000);
        if (config.bitRate > 0 && (config.maxRate <= 0 || config.bufferBits <= 0)) {
            // The rate can only be re-tuned at run time while a buffer model is on: default to one
            // second at the average rate.
            config.maxRate = config.bitRate;
            config.bufferBits = config.bitRate;
        }
        if (config.bitRate <= 0) {
            config.bitRate = 0;
            config.maxRate = 0;
            config.bufferBits = 0;
            config.quality = number(CompressionProperty::quality).value_or(0.6);
        }
        config.speed = number(CompressionProperty::prioritizeEncodingSpeedOverQuality).value_or(0) != 0;
        config.reorder = number(CompressionProperty::allowFrameReordering).value_or(0) != 0;
        config.maxDelay
            = int(std::clamp<double>(number(CompressionProperty::maxFrameDelayCount).value_or(0), 0, 16));
        // A real-time session without its own limit must not hold frames either.
        if (config.maxDelay == 0 && number(CompressionProperty::realTime).value_or(0) != 0)
            config.maxDelay = 1;
        return config;
    }

    void closeCodec()
    {
        const bool wasOpen = isOpen();
        avcodec_free_context(&context);
        x265.reset();
        pool.reset();
        inputFormat = AV_PIX_FMT_NONE;
        lastPts = INT64_MIN;
        // libx265's frames (four of about 40 MB at 1080p 4:4:4, twice that at 10 bits) go back to
        // the heap of the thread that encoded, where they stayed: each later session took as much
        // again from its own thread's heap. The freed pages go back to the system.
        if (wasOpen)
            malloc_trim(0);
    }

    bool isOpen() const { return context || x265; }

    static int crfOf(const EncoderConfig& config)
    {
        // Quality 1.0 is a visually lossless picture (crf 12), not a lossless one; 0.0 the coarsest.
        return config.quality ? std::clamp(int(std::lround(12.0 + (1.0 - *config.quality) * 39.0)), 0, 51)
                              : -1;
    }

    int32_t openX265(const EncoderConfig& config)
    {
        detail::X265Config x;
        x.width = setup.width;
        x.height = setup.height;
        const AVPixelFormat format = config.profile->format;
        x.bitDepth = format == AV_PIX_FMT_YUV420P10LE || format == AV_PIX_FMT_YUV444P10LE ? 10 : 8;
        x.chroma444 = format == AV_PIX_FMT_YUV444P || format == AV_PIX_FMT_YUV444P10LE;
        x.profile = config.profile->libProfile;
        x.bitRate = config.bitRate;
        x.maxRate = config.maxRate;
        x.bufferBits = config.bufferBits;
        x.crf = std::max(0, crfOf(config));
        x.fps = config.fps;
        x.gop = config.gop;
        x.reorder = config.reorder;
        x.maxDelay = config.maxDelay;
        x.poolThreads = usableCpuCount();
        x265 = detail::X265Encoder::open(x);
        if (!x265)
            return VideoStatus::couldNotFindEncoder;
        inputFormat = format;
        openConfig = config;
        pool.reset();
        return VideoStatus::ok;
    }

    // Opens the encoder for `config`; caller holds codecMutex.
    int32_t openCodec(const EncoderConfig& config)
    {
        closeCodec();
        if (!config.profile)
            return VideoStatus::propertyNotSupported;
        const bool hevc = setup.codec == VideoCodecType::Hevc;
        if (hevc)
            return openX265(config);
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec)
            return VideoStatus::couldNotFindEncoder;
        context = avcodec_alloc_context3(codec);
        if (!context)
            return VideoStatus::allocationFailed;
        context->width = setup.width;
        context->height = setup.height;
        context->pix_fmt = config.profile->format;
        context->time_base = AVRational { 1, 90000 };
        context->framerate = AVRational { config.fps, 1 };
        context->gop_size = config.gop;
        context->max_b_frames = config.reorder ? 2 : 0;
        context->thread_count = 0;
        context->color_primaries = AVCOL_PRI_BT709;
        context->color_trc = AVCOL_TRC_BT709;
        context->colorspace = AVCOL_SPC_BT709;
        context->color_range = AVCOL_RANGE_MPEG;
        follow = {};
        cadence = {};
        if (config.bitRate > 0) {
            context->bit_rate = config.bitRate;
            context->rc_max_rate = config.maxRate;
            context->rc_buffer_size = int(std::min<int64_t>(config.bufferBits, INT32_MAX));
        }
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", config.speed ? "ultrafast" : "veryfast", 0);
        if (!config.reorder)
            av_dict_set(&options, "tune", "zerolatency", 0);
        av_dict_set(&options, "forced-idr", "1", 0);
        av_dict_set(&options, "profile", config.profile->libProfile, 0);
        av_dict_set(&options, "x264-params", "scenecut=0", 0);
        if (const int crf = crfOf(config); crf >= 0)
            av_dict_set(&options, "crf", std::to_string(crf).c_str(), 0);
        const int rc = avcodec_open2(context, codec, &options);
        av_dict_free(&options);
        if (rc < 0) {
            closeCodec();
            return VideoStatus::couldNotFindEncoder;
        }
        inputFormat = context->pix_fmt;
        openConfig = config;
        pool.reset();
        return VideoStatus::ok;
    }

    // Brings the encoder in line with the properties; caller holds codecMutex.
    int32_t ensureCodec()
    {
        EncoderConfig want;
        {
            std::lock_guard lock(mutex);
            want = configLocked();
        }
        if (!isOpen() || needsReopen(setup.codec, openConfig, want))
            return openCodec(want);
        if (want.bitRate != openConfig.bitRate || want.maxRate != openConfig.maxRate
            || want.bufferBits != openConfig.bufferBits) {
            // Both libraries re-tune their rate control on the next frame: no new stream, no key
            // frame. libx265 refuses only a change it cannot make in place; that one reopens.
            if (x265) {
                if (!x265->retune(want.bitRate, want.maxRate, want.bufferBits))
                    return openCodec(want);
            }
            openConfig.bitRate = want.bitRate;
            openConfig.maxRate = want.maxRate;
            openConfig.bufferBits = want.bufferBits;
            if (context) {
                follow.windowStartUs = -1; // the output is judged against the new target from here
                applyX264Rate();
            }
        }
        return VideoStatus::ok;
    }

    // libx264's rate and drain rate, scaled by the follow rule and the frames' cadence; the buffer
    // holds as many of the frames as they come as it was asked to hold frames of the set-up rate.
    void applyX264Rate()
    {
        const double c = cadence.applied;
        context->bit_rate = int64_t(double(openConfig.bitRate) * follow.scale * c);
        context->rc_max_rate = int64_t(double(openConfig.maxRate) * follow.scale * c);
        context->rc_buffer_size = int(std::min<double>(double(openConfig.bufferBits) * c, INT32_MAX));
    }

    // After a libx264 packet: its size and QP feed the follow rule, whose new scale applies from
    // the next frame.
    void followX264Rate(const AVPacket& packet)
    {
        if (openConfig.bitRate <= 0)
            return;
        size_t statsSize = 0;
        const uint8_t* stats = av_packet_get_side_data(&packet, AV_PKT_DATA_QUALITY_STATS, &statsSize);
        const int qp = stats && statsSize >= 4 ? int(AV_RL32(stats)) / FF_QP2LAMBDA : 0;
        const int64_t nowUs = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
        const double before = follow.scale;
        follow = detail::followRate(follow, openConfig.bitRate, int64_t(packet.size) * 8, qp, nowUs);
        if (follow.scale != before)
            applyX264Rate();
    }

    // The frame in the encoder's format and size (converted when needed).
    PixelBuffer::Ptr encoderInput(const PixelBuffer::Ptr& buffer)
    {
        // As it is only in exactly the format fed, range included (NV12 full and video share a libav code).
        auto target = fromAvPixelFormat(inputFormat, false);
        if (!target)
            return nullptr;
        if (x265) {
            if (const detail::X265Planes own = x265->inputPicture(); own.planes[0])
                return intoEncoderPicture(*buffer, *target, own);
        }
        if (buffer->format() == target && buffer->width() == setup.width && buffer->height() == setup.height)
            return buffer;
        if (!pool || pool->format() != *target) {
            pool = PixelBufferPool::create(setup.width, setup.height, *target, 0, 2);
            // Large pictures convert in bands on every core the process may use: on one thread
            // the conversion takes a good part of a frame interval at 1080p.
            if (int64_t(setup.width) * setup.height >= 1280 * 720)
                transfer.setThreads(usableCpuCount());
        }
        auto converted = pool ? pool->createBuffer() : nullptr;
        if (!converted || !transfer.transfer(*buffer, *converted))
            return nullptr;
        return converted;
    }

    // The frame converted straight into the picture libx265 reads in place (no pool of ours, no
    // copy of the library's).
    PixelBuffer::Ptr intoEncoderPicture(const PixelBuffer& buffer, PixelFormat target, const detail::X265Planes& own)
    {
        if (int64_t(setup.width) * setup.height >= 1280 * 720)
            transfer.setThreads(usableCpuCount());
        const bool subsampled = target != PixelFormat::I444Video && target != PixelFormat::I444P10Video;
        std::vector<PixelPlane> planes;
        for (int p = 0; p < 3; ++p) {
            const int shift = p > 0 && subsampled ? 1 : 0;
            planes.push_back({ own.planes[p], own.strides[p], (setup.width + shift) >> shift,
                (setup.height + shift) >> shift });
        }
        auto picture = PixelBuffer::wrap(setup.width, setup.height, target, planes, [] {});
        if (!picture || !transfer.transfer(buffer, *picture))
            return nullptr;
        return picture;
    }

    EncodedSample makeSample(const uint8_t* data, size_t size, bool keyframe, int64_t ptsUs)
    {
        EncodedSample sample;
        sample.ptsUs = ptsUs;
        sample.width = setup.width;
        sample.height = setup.height;
        sample.keyframe = keyframe;
        auto units = nal::splitAnnexB(data, size);
        if (sample.keyframe) {
            for (const auto& unit : units) {
                if (nal::isParameterSet(setup.codec, unit))
                    sample.parameterSets.push_back(unit);
            }
        }
        if (!setup.lengthPrefixed) {
            sample.data.assign(data, data + size);
            return sample;
        }
        sample.nalLengthSize = 4;
        for (const auto& unit : units) {
            if (nal::isParameterSet(setup.codec, unit))
                continue;
            const uint32_t n = uint32_t(unit.size());
            const uint8_t prefix[4] = { uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n) };
            sample.data.insert(sample.data.end(), prefix, prefix + 4);
            sample.data.insert(sample.data.end(), unit.begin(), unit.end());
        }
        return sample;
    }

    // Receives every ready packet and hands it to its frame's handler.
    int32_t drainPackets()
    {
        AVPacket* packet = av_packet_alloc();
        int32_t status = VideoStatus::ok;
        for (int guard = 0; guard < 1000; ++guard) {
            const int rc = avcodec_receive_packet(context, packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                break;
            if (rc < 0) {
                status = VideoStatus::videoEncoderMalfunction;
                break;
            }
            followX264Rate(*packet);
            deliver(packet->pts, packet->data, size_t(packet->size), (packet->flags & AV_PKT_FLAG_KEY) != 0);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        return status;
    }

    // Queues a frame's outcome for its handler; caller holds codecMutex.
    void report(CompressionOutputHandler& handler, int32_t status, uint32_t flags,
        std::optional<EncodedSample> sample = std::nullopt)
    {
        if (handler)
            outcomes.push_back({ std::move(handler), status, flags, std::move(sample) });
    }

    // Runs `work` under codecMutex, then hands out what it found.
    template <typename Work> void withCodec(Work&& work)
    {
        std::vector<Outcome> done;
        {
            std::lock_guard codecLock(codecMutex);
            work();
            done.swap(outcomes);
        }
        handOut(done);
    }

    // Hands one access unit to its frame's handler.
    void deliver(int64_t pts, const uint8_t* data, size_t size, bool keyframe)
    {
        auto it = pending.find(pts);
        if (it == pending.end())
            return;
        Job job = std::move(it->second);
        pending.erase(it);
        // Frames ahead of this one that never came out were dropped by the encoder.
        for (auto early = pending.begin(); early != pending.end() && early->first < pts;) {
            report(early->second.handler, VideoStatus::ok, EncodeInfoFlags::frameDropped);
            early = pending.erase(early);
        }
        report(job.handler, VideoStatus::ok, 0, makeSample(data, size, keyframe, job.ptsUs));
    }

    int32_t deliverAll(bool ok, const std::vector<detail::X265Packet>& packets)
    {
        for (const auto& packet : packets)
            deliver(packet.pts, packet.data.data(), packet.data.size(), packet.keyframe);
        return ok ? VideoStatus::ok : VideoStatus::videoEncoderMalfunction;
    }

    void failPending(int32_t status, uint32_t flags)
    {
        for (auto& [pts, job] : pending)
            report(job.handler, status, flags);
        pending.clear();
    }

    void encodeJob(Job job)
    {
        withCodec([&] { encodeLocked(std::move(job)); });
    }

    void encodeLocked(Job job)
    {
        int32_t status = ensureCodec();
        if (status != VideoStatus::ok) {
            report(job.handler, status, 0);
            return;
        }
        auto input = encoderInput(job.buffer);
        if (!input) {
            report(job.handler, VideoStatus::pixelTransferNotSupported, 0);
            return;
        }
        // A converted frame's source goes back to its owner now, not when the encoder is done: a
        // screen capture then needs one shared-memory picture fewer in flight.
        if (input != job.buffer)
            job.buffer.reset();
        int64_t pts = job.ptsUs * 9 / 100;
        if (lastPts != INT64_MIN && pts <= lastPts)
            pts = lastPts + 1;
        lastPts = pts;
        if (x265) {
            const bool key = job.options.forceKeyFrame;
            pending.emplace(pts, std::move(job));
            const uint8_t* planes[3] = {};
            int strides[3] = {};
            for (int p = 0; p < input->planeCount() && p < 3; ++p) {
                planes[p] = input->planeData(p);
                strides[p] = input->planeStride(p);
            }
            std::vector<detail::X265Packet> packets;
            const bool ok = x265->encode(planes, strides, pts, key, packets);
            if (deliverAll(ok, packets) != VideoStatus::ok)
                failPending(VideoStatus::videoEncoderMalfunction, 0);
            return;
        }
        AVFrame* frame = av_frame_alloc();
        frame->format = context->pix_fmt;
        frame->width = setup.width;
        frame->height = setup.height;
        for (int p = 0; p < input->planeCount() && p < AV_NUM_DATA_POINTERS; ++p) {
            frame->data[p] = input->planeData(p);
            frame->linesize[p] = input->planeStride(p);
        }
        frame->pts = pts;
        if (openConfig.bitRate > 0 && detail::followCadence(cadence, job.ptsUs, openConfig.fps))
            applyX264Rate();
        frame->pict_type = job.options.forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        const int64_t ptsUs = job.ptsUs;
        pending.emplace(pts, std::move(job));
        const int rc = avcodec_send_frame(context, frame);
        av_frame_free(&frame);
        if (rc < 0) {
            auto it = pending.find(pts);
            if (it != pending.end()) {
                report(it->second.handler, VideoStatus::videoEncoderMalfunction, 0);
                pending.erase(it);
            }
            (void)ptsUs;
            return;
        }
        if (drainPackets() != VideoStatus::ok)
            failPending(VideoStatus::videoEncoderMalfunction, 0);
    }

    // Pushes out frames the encoder still holds (only with frame reordering); reopens next time.
    void flushCodec()
    {
        withCodec([&] { flushLocked(); });
    }

    void flushLocked()
    {
        if (!isOpen() || pending.empty())
            return;
        if (x265) {
            std::vector<detail::X265Packet> packets;
            deliverAll(x265->flush(packets), packets);
        } else {
            avcodec_send_frame(context, nullptr);
            drainPackets();
        }
        failPending(VideoStatus::ok, EncodeInfoFlags::frameDropped);
        closeCodec();
    }

    void run()
    {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !queue.empty(); });
                if (stopping)
                    break;
                job = std::move(queue.front());
                queue.pop_front();
                busy = true;
            }
            try {
                encodeJob(std::move(job));
            } catch (...) {
                // Nothing may escape the worker; the frame is lost.
            }
            {
                std::lock_guard lock(mutex);
                busy = false;
            }
            idle.notify_all();
        }
    }
};

VideoCompressionSession::VideoCompressionSession(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

std::unique_ptr<VideoCompressionSession> VideoCompressionSession::create(
    const CompressionSpec& setup, int32_t* status)
{
    quietCodecLogs();
    auto fail = [&](int32_t code) {
        if (status)
            *status = code;
        return nullptr;
    };
    if (setup.width < 16 || setup.height < 16 || setup.width > 8192 || setup.height > 8192 || setup.width % 2
        || setup.height % 2)
        return fail(VideoStatus::parameter);
    if (!avcodec_find_encoder_by_name(setup.codec == VideoCodecType::Hevc ? "libx265" : "libx264"))
        return fail(VideoStatus::couldNotFindEncoder);
    auto impl = std::make_unique<Impl>();
    impl->setup = setup;
    auto* raw = impl.get();
    std::unique_ptr<VideoCompressionSession> session(new VideoCompressionSession(std::move(impl)));
    raw->worker = std::thread([raw] { raw->run(); });
    if (status)
        *status = VideoStatus::ok;
    return session;
}

VideoCompressionSession::~VideoCompressionSession()
{
    invalidate();
}

int32_t VideoCompressionSession::setProperty(const std::string& key, const VideoPropertyValue& value)
{
    const KeyInfo* info = findKey(key);
    if (!info)
        return VideoStatus::propertyNotSupported;
    std::lock_guard lock(impl_->mutex);
    if (impl_->invalid)
        return VideoStatus::invalidSession;
    switch (info->kind) {
    case Kind::Boolean:
        if (!std::holds_alternative<bool>(value) && !std::holds_alternative<int64_t>(value))
            return VideoStatus::parameter;
        break;
    case Kind::Number: {
        auto number = asNumber(value);
        if (!number || std::holds_alternative<bool>(value) || !std::isfinite(*number) || *number < 0)
            return VideoStatus::parameter;
        if (key == CompressionProperty::quality && *number > 1.0)
            return VideoStatus::parameter;
        break;
    }
    case Kind::Text: {
        auto* text = std::get_if<std::string>(&value);
        if (!text)
            return VideoStatus::parameter;
        if (key == CompressionProperty::profileLevel && !findProfile(impl_->setup.codec, *text))
            return VideoStatus::propertyNotSupported;
        if (key != CompressionProperty::profileLevel && *text != colorItuR709)
            return VideoStatus::propertyNotSupported; // streams are always tagged BT.709
        break;
    }
    case Kind::List: {
        auto* list = std::get_if<std::vector<double>>(&value);
        if (!list || list->size() != 2 || (*list)[0] < 0 || (*list)[1] <= 0)
            return VideoStatus::parameter;
        break;
    }
    }
    impl_->properties[key] = value;
    return VideoStatus::ok;
}

std::optional<VideoPropertyValue> VideoCompressionSession::property(
    const std::string& key, int32_t* status) const
{
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->properties.find(key);
    if (!findKey(key) || it == impl_->properties.end()) {
        if (status)
            *status = VideoStatus::propertyNotSupported;
        return std::nullopt;
    }
    if (status)
        *status = VideoStatus::ok;
    return it->second;
}

std::map<std::string, std::string> VideoCompressionSession::supportedProperties() const
{
    std::map<std::string, std::string> keys;
    for (const auto& info : kSupportedKeys) {
        const char* kind = info.kind == Kind::Boolean ? "Boolean"
            : info.kind == Kind::Number               ? "Number"
            : info.kind == Kind::Text                 ? "Text"
                                                      : "List";
        keys[info.key] = kind;
    }
    return keys;
}

int32_t VideoCompressionSession::prepareToEncodeFrames()
{
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->invalid)
            return VideoStatus::invalidSession;
    }
    std::lock_guard codecLock(impl_->codecMutex);
    return impl_->ensureCodec();
}

int32_t VideoCompressionSession::encodeFrame(PixelBuffer::Ptr buffer, int64_t ptsUs,
    const EncodeFrameOptions& options, CompressionOutputHandler handler)
{
    if (!buffer)
        return VideoStatus::parameter;
    std::vector<Job> dropped;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->invalid)
            return VideoStatus::invalidSession;
        Job job { std::move(buffer), ptsUs, options, std::move(handler) };
        if (impl_->setup.queueing == CompressionSpec::Queueing::newestWins) {
            // The newcomer replaces what waits, except a key frame it does not carry itself.
            auto& queue = impl_->queue;
            for (auto it = queue.begin(); it != queue.end();) {
                if (it->options.forceKeyFrame && !job.options.forceKeyFrame) {
                    ++it;
                } else {
                    dropped.push_back(std::move(*it));
                    it = queue.erase(it);
                }
            }
        } else if (impl_->queue.size() >= kMaxQueuedFrames) {
            return VideoStatus::allocationFailed;
        }
        impl_->queue.push_back(std::move(job));
    }
    for (auto& job : dropped) {
        if (job.handler)
            job.handler(VideoStatus::ok, EncodeInfoFlags::frameDropped, nullptr);
    }
    impl_->wake.notify_one();
    return VideoStatus::ok;
}

bool VideoCompressionSession::completeFrames(int timeoutMs)
{
    {
        std::unique_lock lock(impl_->mutex);
        if (!impl_->idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                [&] { return impl_->invalid || (impl_->queue.empty() && !impl_->busy); }))
            return false;
    }
    impl_->flushCodec();
    return true;
}

void VideoCompressionSession::invalidate()
{
    std::deque<Job> dropped;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->invalid)
            return;
        impl_->invalid = true;
        impl_->stopping = true;
        dropped.swap(impl_->queue);
    }
    impl_->wake.notify_all();
    impl_->idle.notify_all();
    if (impl_->worker.joinable())
        impl_->worker.join();
    for (auto& job : dropped) {
        if (job.handler)
            job.handler(VideoStatus::ok, EncodeInfoFlags::frameDropped, nullptr);
    }
    impl_->withCodec([&] {
        impl_->failPending(VideoStatus::ok, EncodeInfoFlags::frameDropped);
        impl_->closeCodec();
    });
}

int VideoCompressionSession::queuedFrames() const
{
    std::lock_guard lock(impl_->mutex);
    return int(impl_->queue.size()) + (impl_->busy ? 1 : 0);
}

} // namespace kovra::platform
