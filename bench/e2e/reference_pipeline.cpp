#include "reference_pipeline.h"

#include "frame_stamp.h"
#include "platform/cpu_cores.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace kovra::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Counts the RTP bytes the sender puts on the wire (payloaders push buffers or buffer lists).
GstPadProbeReturn countBytes(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* total = static_cast<std::atomic<int64_t>*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            total->fetch_add(int64_t(gst_buffer_get_size(gst_buffer_list_get(list, i))));
    } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
        total->fetch_add(int64_t(gst_buffer_get_size(buffer)));
    }
    return GST_PAD_PROBE_OK;
}

int freeUdpPort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

std::string encoder(const GlassCase& c)
{
    // The settings of our compression sessions: ultrafast, zero-latency tuning, no scene cuts,
    // no B-frames, a key frame every two seconds, the same target rate.
    const std::string common = " tune=zerolatency speed-preset=ultrafast bitrate="
        + std::to_string(c.bitrateKbps) + " key-int-max=" + std::to_string(c.fps * 2);
    if (c.hevc)
        return "x265enc" + common + " option-string=\"scenecut=0:bframes=0:repeat-headers=1\" ! rtph265pay";
    return "x264enc" + common + " bframes=0 ! rtph264pay";
}

} // namespace

GlassResult runReferencePipeline(const std::string& display, const GlassCase& c, glass::StampPainter& painter,
    int seconds, int warmupSeconds)
{
    GlassResult result;
    glass::GlassFigures& figures = result.figures;
    gst_init(nullptr, nullptr);
    const int port = freeUdpPort();
    const std::string codec = c.hevc ? "H265" : "H264";
    const std::string send = "ximagesrc name=src display-name=" + display
        + " use-damage=false show-pointer=false ! video/x-raw,framerate=" + std::to_string(c.fps)
        + "/1 ! videoconvert ! video/x-raw,format=" + (c.hevc && c.chroma444 ? "Y444" : "I420") + " ! " + encoder(c)
        + " config-interval=-1 pt=96 mtu=1200 ! udpsink name=wire host=127.0.0.1 port=" + std::to_string(port)
        + " sync=false async=false";
    const std::string receive = "udpsrc address=127.0.0.1 port=" + std::to_string(port)
        + " caps=\"application/x-rtp,media=video,clock-rate=90000,payload=96,encoding-name=" + codec
        + "\" ! rtpjitterbuffer latency=0 ! rtp" + (c.hevc ? "h265" : "h264") + "depay ! avdec_"
        + (c.hevc ? "h265" : "h264")
        + " ! videoconvert ! video/x-raw,format=I420 ! appsink name=sink sync=false";

    GError* error = nullptr;
    GstElement* receiver = gst_parse_launch(receive.c_str(), &error);
    if (!receiver) {
        result.error = std::string("receiver: ") + (error ? error->message : "?");
        g_clear_error(&error);
        return result;
    }
    GstElement* sender = gst_parse_launch(send.c_str(), &error);
    if (!sender) {
        result.error = std::string("sender: ") + (error ? error->message : "?");
        g_clear_error(&error);
        gst_object_unref(receiver);
        return result;
    }

    std::atomic<int64_t> wireBytes { 0 };
    GstElement* wire = gst_bin_get_by_name(GST_BIN(sender), "wire");
    GstPad* pad = gst_element_get_static_pad(wire, "sink");
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        countBytes, &wireBytes, nullptr);
    gst_object_unref(pad);
    gst_object_unref(wire);

    GstElement* sink = gst_bin_get_by_name(GST_BIN(receiver), "sink");
    gst_element_set_state(receiver, GST_STATE_PLAYING);
    gst_element_set_state(sender, GST_STATE_PLAYING);

    // Pictures decoded during the warm-up are not counted; the measured span runs from the first
    // counted picture to the last.
    const auto measureFrom = Clock::now() + std::chrono::seconds(warmupSeconds);
    const auto end = measureFrom + std::chrono::seconds(seconds);
    std::optional<Clock::time_point> first;
    int64_t bytesAtStart = -1;
    auto nextPinCheck = Clock::now();
    while (Clock::now() < end) {
        if (bytesAtStart < 0 && Clock::now() >= measureFrom)
            bytesAtStart = wireBytes.load();
        // x265enc's pool threads pin themselves to every core of the NUMA node: hold them to the
        // cores this benchmark runs on, as the client's encoder is held.
        if (Clock::now() >= nextPinCheck) {
            kovra::platform::keepThreadsWithinProcessCores();
            nextPinCheck = Clock::now() + std::chrono::milliseconds(500);
        }
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND);
        if (!sample)
            continue;
        const auto decodedAt = Clock::now();
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstVideoInfo info;
        GstMapInfo map;
        if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))
            && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const int w = GST_VIDEO_INFO_WIDTH(&info);
            const int h = GST_VIDEO_INFO_HEIGHT(&info);
            const auto n = glass::readStampLuma(map.data, GST_VIDEO_INFO_PLANE_STRIDE(&info, 0), w, h, w, h);
            gst_buffer_unmap(buffer, &map);
            // Each painting counts once.
            const int64_t paintedNs = n ? painter.take(*n) : 0;
            const int64_t decodedNs
                = std::chrono::duration_cast<std::chrono::nanoseconds>(decodedAt.time_since_epoch()).count();
            if (decodedAt >= measureFrom) {
                if (!first)
                    first = decodedAt;
                ++figures.framesDecoded;
                figures.width = w;
                figures.height = h;
                if (paintedNs != 0 && paintedNs <= decodedNs)
                    figures.latenciesMs.push_back(double(decodedNs - paintedNs) / 1e6);
                else
                    ++figures.framesUnreadable;
            }
        }
        gst_sample_unref(sample);
    }
    // Frames and bytes over the measured time.
    figures.seconds = double(seconds);
    if (bytesAtStart >= 0)
        figures.encodedBps = figures.receivedBps
            = double(wireBytes.load() - bytesAtStart) * 8.0 / double(seconds);

    gst_element_set_state(sender, GST_STATE_NULL);
    gst_element_set_state(receiver, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(sender);
    gst_object_unref(receiver);
    if (figures.framesDecoded == 0)
        result.error = "no frame decoded";
    return result;
}

} // namespace kovra::bench
