#include "platform/linux/v4l2_camera.h"

#include "platform/linux/device_node_watcher.h"
#include "platform/monotonic_clock.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/videodev2.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace kovra::platform {

namespace v4l2 {

std::vector<FrameRateRange> frameRateRangesFor(const std::vector<IntervalSpec>& specs)
{
    std::vector<FrameRateRange> ranges;
    auto rate = [](const Fraction& f) { return double(f.denominator) / double(f.numerator); };
    for (const IntervalSpec& s : specs) {
        if (s.discrete) {
            if (s.value.numerator && s.value.denominator) {
                ranges.push_back({ rate(s.value), rate(s.value) });
            }
        } else if (s.shortest.numerator && s.shortest.denominator && s.longest.numerator
            && s.longest.denominator) {
            ranges.push_back({ rate(s.longest), rate(s.shortest) });
        }
    }
    return ranges;
}

std::vector<std::pair<int32_t, int32_t>> sizesFor(const SizeRange& range)
{
    static const std::pair<uint32_t, uint32_t> common[] = { { 320, 240 }, { 640, 360 }, { 640, 480 },
        { 960, 540 }, { 1280, 720 }, { 1920, 1080 }, { 3840, 2160 } };
    auto fits = [](uint32_t v, uint32_t lo, uint32_t hi, uint32_t step) {
        return v >= lo && v <= hi && (step <= 1 || (v - lo) % step == 0);
    };
    std::vector<std::pair<int32_t, int32_t>> sizes;
    for (const auto& [w, h] : common) {
        if (fits(w, range.minWidth, range.maxWidth, range.stepWidth)
            && fits(h, range.minHeight, range.maxHeight, range.stepHeight)) {
            sizes.emplace_back(int32_t(w), int32_t(h));
        }
    }
    const std::pair<int32_t, int32_t> largest { int32_t(range.maxWidth), int32_t(range.maxHeight) };
    if (range.maxWidth && range.maxHeight && std::find(sizes.begin(), sizes.end(), largest) == sizes.end()) {
        sizes.push_back(largest);
    }
    return sizes;
}

std::string deviceTypeFor(const std::string& busInfo, const std::string& removable)
{
    const bool usb = busInfo.rfind("usb-", 0) == 0;
    if (!usb) {
        return cameraTypeBuiltInWideAngle; // sensors on the platform bus are part of the machine
    }
    return removable == "fixed" ? cameraTypeBuiltInWideAngle : cameraTypeExternal;
}

bool isConvertible(uint32_t f)
{
    return f == V4L2_PIX_FMT_YUYV || f == V4L2_PIX_FMT_NV12 || f == V4L2_PIX_FMT_YUV420
        || f == V4L2_PIX_FMT_MJPEG;
}

} // namespace v4l2

namespace {

int xioctl(int fd, unsigned long request, void* arg)
{
    int r = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        r = ioctl(fd, request, arg);
        if (r != -1 || errno != EINTR) {
            break;
        }
    }
    return r;
}

// A device node opened for the lifetime of the object.
struct Node {
    int fd = -1;
    explicit Node(const std::string& path, bool blocking = false)
        : fd(open(path.c_str(), O_RDWR | O_CLOEXEC | (blocking ? 0 : O_NONBLOCK)))
    {
    }
    ~Node()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
};

std::string readLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::vector<CameraFormat> listFormats(int fd)
{
    std::vector<CameraFormat> formats;
    for (uint32_t i = 0; i < 64; ++i) {
        v4l2_fmtdesc desc {};
        desc.index = i;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0) {
            break;
        }
        if (!v4l2::isConvertible(desc.pixelformat)) {
            continue;
        }
        std::vector<std::pair<int32_t, int32_t>> sizes;
        for (uint32_t j = 0; j < 256; ++j) {
            v4l2_frmsizeenum size {};
            size.index = j;
            size.pixel_format = desc.pixelformat;
            if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) {
                break;
            }
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                sizes.emplace_back(int32_t(size.discrete.width), int32_t(size.discrete.height));
            } else {
                const auto& s = size.stepwise;
                sizes = v4l2::sizesFor(
                    { s.min_width, s.max_width, s.step_width, s.min_height, s.max_height, s.step_height });
                break;
            }
        }
        for (const auto& [w, h] : sizes) {
            std::vector<v4l2::IntervalSpec> specs;
            for (uint32_t k = 0; k < 64; ++k) {
                v4l2_frmivalenum ival {};
                ival.index = k;
                ival.pixel_format = desc.pixelformat;
                ival.width = uint32_t(w);
                ival.height = uint32_t(h);
                if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) != 0) {
                    break;
                }
                if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                    specs.push_back({ true, { ival.discrete.numerator, ival.discrete.denominator }, {}, {} });
                } else {
                    specs.push_back(
                        { false, {}, { ival.stepwise.min.numerator, ival.stepwise.min.denominator },
                            { ival.stepwise.max.numerator, ival.stepwise.max.denominator } });
                    break;
                }
            }
            formats.push_back({ w, h, desc.pixelformat, v4l2::frameRateRangesFor(specs) });
        }
    }
    return formats;
}

bool isCaptureNode(int fd, v4l2_capability& cap)
{
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) {
        return false;
    }
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

// Turns the device's pictures into NV12 buffers (Motion-JPEG decoded first). Session thread only.
class FrameConverter {
public:
    ~FrameConverter()
    {
        sws_freeContext(scaler_);
        av_frame_free(&decoded_);
        avcodec_free_context(&decoder_);
    }

    PixelBuffer::Ptr convert(uint32_t format, int width, int height, const uint8_t* data, size_t size)
    {
        const uint8_t* planes[4] = {};
        int strides[4] = {};
        AVPixelFormat source = AV_PIX_FMT_NONE;
        switch (format) {
        case V4L2_PIX_FMT_YUYV:
            if (size < size_t(width) * height * 2) {
                return nullptr;
            }
            source = AV_PIX_FMT_YUYV422;
            planes[0] = data;
            strides[0] = width * 2;
            break;
        case V4L2_PIX_FMT_NV12:
            if (size < size_t(width) * height * 3 / 2) {
                return nullptr;
            }
            source = AV_PIX_FMT_NV12;
            planes[0] = data;
            planes[1] = data + size_t(width) * height;
            strides[0] = strides[1] = width;
            break;
        case V4L2_PIX_FMT_YUV420:
            if (size < size_t(width) * height * 3 / 2) {
                return nullptr;
            }
            source = AV_PIX_FMT_YUV420P;
            planes[0] = data;
            planes[1] = data + size_t(width) * height;
            planes[2] = planes[1] + size_t(width / 2) * (height / 2);
            strides[0] = width;
            strides[1] = strides[2] = width / 2;
            break;
        case V4L2_PIX_FMT_MJPEG:
            if (!decode(data, size)) {
                return nullptr;
            }
            source = AVPixelFormat(decoded_->format);
            width = decoded_->width;
            height = decoded_->height;
            for (int i = 0; i < 4; ++i) {
                planes[i] = decoded_->data[i];
                strides[i] = decoded_->linesize[i];
            }
            break;
        default:
            return nullptr;
        }
        if (!pool_ || pool_->width() != width || pool_->height() != height) {
            pool_ = PixelBufferPool::create(width, height, PixelFormat::Nv12Video, 0, 4);
        }
        PixelBuffer::Ptr out = pool_ ? pool_->createBuffer() : nullptr;
        if (!out) {
            return nullptr;
        }
        scaler_ = sws_getCachedContext(scaler_, width, height, source, width, height, AV_PIX_FMT_NV12,
            SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!scaler_) {
            return nullptr;
        }
        uint8_t* dst[4] = { out->planeData(0), out->planeData(1), nullptr, nullptr };
        int dstStrides[4] = { out->planeStride(0), out->planeStride(1), 0, 0 };
        sws_scale(scaler_, planes, strides, 0, height, dst, dstStrides);
        return out;
    }

private:
    bool decode(const uint8_t* data, size_t size)
    {
        if (!decoder_) {
            const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
            decoder_ = codec ? avcodec_alloc_context3(codec) : nullptr;
            if (!decoder_ || avcodec_open2(decoder_, codec, nullptr) < 0) {
                avcodec_free_context(&decoder_);
                return false;
            }
            decoded_ = av_frame_alloc();
        }
        AVPacket* packet = av_packet_alloc();
        if (!packet) {
            return false;
        }
        packet->data = const_cast<uint8_t*>(data);
        packet->size = int(size);
        const bool ok
            = avcodec_send_packet(decoder_, packet) >= 0 && avcodec_receive_frame(decoder_, decoded_) >= 0;
        av_packet_free(&packet);
        return ok;
    }

    AVCodecContext* decoder_ = nullptr;
    AVFrame* decoded_ = nullptr;
    SwsContext* scaler_ = nullptr;
    PixelBufferPool::Ptr pool_;
};

class V4l2CameraSession : public CameraSession {
public:
    explicit V4l2CameraSession(FrameHandler onFrame)
        : onFrame_(std::move(onFrame))
    {
    }
    ~V4l2CameraSession() override { stop(); }

    void start(const CameraDevice& device, const CameraFormat& format, int fps) override
    {
        if (captureThread_ == std::this_thread::get_id()) {
            throw CaptureError(
                CaptureError::Kind::invalidArgument, "a camera cannot be started from its own thread");
        }
        stop();
        if (fps <= 0) {
            throw CaptureError(CaptureError::Kind::invalidArgument, "frame rate must be above 0");
        }
        fd_ = open(device.uniqueId.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            const int e = errno;
            throw CaptureError(e == ENOENT || e == ENODEV ? CaptureError::Kind::sourceGone
                    : e == EBUSY                          ? CaptureError::Kind::transient
                                                          : CaptureError::Kind::unsupportedHere,
                "cannot open " + device.uniqueId + ": " + std::strerror(e));
        }
        try {
            configure(format, fps);
        } catch (...) {
            release();
            throw;
        }
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        stopRequested_ = false;
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }

    void stop() override
    {
        stopRequested_ = true;
        if (wakeFd_ >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
        }
        if (captureThread_ == std::this_thread::get_id()) {
            return; // from the frame handler: the thread ends after it, the owner's stop releases
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        release();
    }

    bool isRunning() const override { return running_; }

private:
    void configure(const CameraFormat& format, int fps)
    {
        v4l2_format f {};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = uint32_t(format.width);
        f.fmt.pix.height = uint32_t(format.height);
        f.fmt.pix.pixelformat = format.sourcePixelFormat;
        f.fmt.pix.field = V4L2_FIELD_ANY;
        if (xioctl(fd_, VIDIOC_S_FMT, &f) != 0 || f.fmt.pix.pixelformat != format.sourcePixelFormat
            || int32_t(f.fmt.pix.width) != format.width || int32_t(f.fmt.pix.height) != format.height) {
            throw CaptureError(
                CaptureError::Kind::unsupportedHere, "the camera refused " + format.description());
        }
        width_ = int(f.fmt.pix.width);
        height_ = int(f.fmt.pix.height);
        pixelFormat_ = f.fmt.pix.pixelformat;
        v4l2_streamparm parm {};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = { 1, uint32_t(fps) };
        xioctl(fd_, VIDIOC_S_PARM, &parm); // a camera without frame-rate control keeps its own

        v4l2_requestbuffers req {};
        req.count = 4;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_REQBUFS, &req) != 0 || req.count < 2) {
            throw CaptureError(
                errno == EBUSY ? CaptureError::Kind::transient : CaptureError::Kind::unsupportedHere,
                "the camera gives no streaming buffers");
        }
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b {};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (xioctl(fd_, VIDIOC_QUERYBUF, &b) != 0) {
                throw CaptureError(CaptureError::Kind::unsupportedHere, "cannot query camera buffer");
            }
            void* p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
            if (p == MAP_FAILED) {
                throw CaptureError(CaptureError::Kind::transient, "cannot map camera buffer");
            }
            buffers_.push_back({ p, b.length });
            if (xioctl(fd_, VIDIOC_QBUF, &b) != 0) {
                throw CaptureError(CaptureError::Kind::unsupportedHere, "cannot queue camera buffer");
            }
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0) {
            throw CaptureError(
                errno == EBUSY ? CaptureError::Kind::transient : CaptureError::Kind::unsupportedHere,
                std::string("the camera does not stream: ") + std::strerror(errno));
        }
        streaming_ = true;
    }

    void run()
    {
        captureThread_ = std::this_thread::get_id();
        FrameConverter converter;
        while (!stopRequested_) {
            pollfd fds[2] = { { fd_, POLLIN, 0 }, { wakeFd_, POLLIN, 0 } };
            if (poll(fds, 2, 250) <= 0 || !(fds[0].revents & (POLLIN | POLLERR))) {
                continue;
            }
            v4l2_buffer b {};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (xioctl(fd_, VIDIOC_DQBUF, &b) != 0) {
                if (errno == EAGAIN) {
                    continue;
                }
                break; // unplugged or failed: the session ends
            }
            CameraFrame frame;
            if (b.index < buffers_.size() && !(b.flags & V4L2_BUF_FLAG_ERROR)) {
                frame.buffer = converter.convert(pixelFormat_, width_, height_,
                    static_cast<const uint8_t*>(buffers_[b.index].first),
                    std::min<size_t>(b.bytesused, buffers_[b.index].second));
            }
            const bool monotonic
                = (b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
            frame.timeStampNs = monotonic
                ? int64_t(b.timestamp.tv_sec) * 1'000'000'000 + b.timestamp.tv_usec * 1000
                : monotonicNs();
            xioctl(fd_, VIDIOC_QBUF, &b);
            if (frame.buffer && onFrame_) {
                try {
                    onFrame_(frame);
                } catch (...) {
                }
            }
        }
        running_ = false;
    }

    void release()
    {
        if (fd_ >= 0 && streaming_) {
            v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(fd_, VIDIOC_STREAMOFF, &type);
        }
        streaming_ = false;
        for (const auto& [p, length] : buffers_) {
            munmap(p, length);
        }
        buffers_.clear();
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        if (wakeFd_ >= 0) {
            close(wakeFd_);
            wakeFd_ = -1;
        }
        running_ = false;
    }

    FrameHandler onFrame_;
    int fd_ = -1;
    int wakeFd_ = -1;
    bool streaming_ = false;
    int width_ = 0;
    int height_ = 0;
    uint32_t pixelFormat_ = 0;
    std::vector<std::pair<void*, size_t>> buffers_;
    std::thread thread_;
    std::atomic<std::thread::id> captureThread_ {};
    std::atomic<bool> stopRequested_ { false };
    std::atomic<bool> running_ { false };
};

} // namespace

V4l2CameraCapture::V4l2CameraCapture(std::string videoDirectory, std::chrono::milliseconds settle)
    : videoDirectory_(std::move(videoDirectory))
    , watcher_(std::make_unique<DeviceNodeWatcher>(
          videoDirectory_, "video", [this] { notifyDevicesChanged(); }, settle))
{
}

V4l2CameraCapture::~V4l2CameraCapture()
{
    watcher_.reset(); // joins the watcher thread before anything it reaches goes
}

bool V4l2CameraCapture::watchesDevices() const
{
    return watcher_ && watcher_->isWatching();
}

std::vector<CameraDevice> V4l2CameraCapture::devices()
{
    std::vector<std::string> nodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(videoDirectory_, ec)) {
        if (entry.path().filename().string().rfind("video", 0) == 0) {
            nodes.push_back(entry.path().string());
        }
    }
    // video2 before video10.
    std::sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::vector<CameraDevice> devices;
    for (const std::string& path : nodes) {
        Node node(path);
        v4l2_capability cap {};
        if (node.fd < 0 || !isCaptureNode(node.fd, cap) || listFormats(node.fd).empty()) {
            continue; // metadata nodes and devices we cannot read
        }
        const std::string name = std::filesystem::path(path).filename().string();
        const std::string removable = readLine("/sys/class/video4linux/" + name + "/device/../removable");
        CameraDevice d;
        d.uniqueId = path;
        d.localizedName = reinterpret_cast<const char*>(cap.card);
        d.deviceType = v4l2::deviceTypeFor(reinterpret_cast<const char*>(cap.bus_info), removable);
        d.position = CameraPosition::unspecified;
        devices.push_back(std::move(d));
    }
    return devices;
}

std::vector<CameraFormat> V4l2CameraCapture::supportedFormats(const CameraDevice& device)
{
    Node node(device.uniqueId);
    v4l2_capability cap {};
    if (node.fd < 0 || !isCaptureNode(node.fd, cap)) {
        return {};
    }
    return listFormats(node.fd);
}

std::unique_ptr<CameraSession> V4l2CameraCapture::createSession(CameraSession::FrameHandler onFrame)
{
    return std::make_unique<V4l2CameraSession>(std::move(onFrame));
}

} // namespace kovra::platform
