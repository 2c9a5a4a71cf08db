#include "webrtc/internal/link_impairment.h"

#include "webrtc/internal/gst_glue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <random>
#include <thread>

namespace kovra::webrtc::detail {

namespace {

using Clock = std::chrono::steady_clock;

// What one lane may hold at once; past it packets are dropped, as by a full router queue.
constexpr size_t kMaxHeldBytes = 32 * 1024 * 1024;
constexpr const char* kImpairedKey = "kovra-link-impaired";

// The lane whose thread is handing a held packet on: its own probe lets that packet pass.
thread_local const LinkImpairer::Lane* tlsHandingOn = nullptr;

bool isIdle(const LinkImpairment& c)
{
    return c.delay.count() <= 0 && c.lossFraction <= 0 && c.rateBps <= 0;
}

void spaceRtcp(GstElement* element, gpointer intervalMs)
{
    if (!isMadeBy(element, "rtpsession"))
        return;
    GObject* session = nullptr;
    g_object_get(element, "internal-session", &session, nullptr);
    if (!session)
        return;
    g_object_set(session, "rtcp-min-interval", guint64(GPOINTER_TO_UINT(intervalMs)) * GST_MSECOND, nullptr);
    g_object_unref(session);
}

void onRtcpElementAdded(GstBin*, GstBin*, GstElement* element, gpointer intervalMs)
{
    spaceRtcp(element, intervalMs);
}

} // namespace

void setRtcpInterval(GstElement* webrtc, std::chrono::milliseconds interval)
{
    const gpointer ms = GUINT_TO_POINTER(guint(std::max<int64_t>(1, interval.count())));
    g_signal_connect(webrtc, "deep-element-added", G_CALLBACK(&onRtcpElementAdded), ms);
    forEachElementWithin(webrtc, [&](GstElement* element) { spaceRtcp(element, ms); });
}

bool isDtlsControlRecord(const uint8_t* data, size_t size)
{
    return size > 0 && data[0] >= 20 && data[0] <= 22;
}

bool isRtpPacket(const uint8_t* data, size_t size)
{
    return size >= 2 && (data[0] & 0xC0) == 0x80 && (data[1] < 192 || data[1] > 223);
}

ImpairmentVerdict judgePacket(const LinkImpairment& conditions, BottleneckState& link, size_t bytes,
    bool dtlsHandshake, double draw, Clock::time_point now, std::chrono::milliseconds maxQueueing)
{
    ImpairmentVerdict v;
    if (!dtlsHandshake && conditions.lossFraction > 0 && draw < conditions.lossFraction) {
        v.drop = true;
        return v;
    }
    Clock::time_point leaves = now;
    if (conditions.rateBps > 0) {
        const Clock::time_point start = std::max(now, link.freeAt);
        const auto sending
            = std::chrono::nanoseconds(int64_t(bytes) * 8 * 1'000'000'000 / conditions.rateBps);
        if (start - now > maxQueueing) {
            v.drop = true;
            return v;
        }
        link.freeAt = start + sending;
        leaves = link.freeAt;
    }
    v.release = leaves + std::max(conditions.delay, std::chrono::milliseconds(0));
    return v;
}

struct LinkImpairer::Lane {
    struct Held {
        Clock::time_point release;
        GstBuffer* buffer = nullptr;
    };

    GstPad* pad = nullptr; // owned reference
    bool sourcePad = true; // an ICE source's pad hands on with a push, an ICE sink's with a chain
    std::mutex mutex;
    std::condition_variable wake;
    LinkImpairment conditions;
    int rtpUntilDrop = 0; // RTP packets to go until the one the conditions drop (0: none)
    int markedSinceDrop = 0; // marked RTP packets since the last one dropEveryMarkedRtpPacket dropped
    uint64_t droppedRtp = 0; // RTP packets the conditions dropped, for the life of the lane
    BottleneckState link;
    std::mt19937_64 random { std::random_device {}() };
    std::uniform_real_distribution<double> uniform { 0.0, 1.0 };
    std::deque<Held> held;
    size_t heldBytes = 0;
    bool stopping = false;
    std::thread worker;

    ~Lane()
    {
        dropHeld();
        if (pad)
            gst_object_unref(pad);
    }

    void dropHeld()
    {
        for (auto& h : held)
            gst_buffer_unref(h.buffer);
        held.clear();
        heldBytes = 0;
    }

    /// Judges one buffer (lane locked). True when it must be held; `buffer` is then owned here.
    enum class Fate { Pass, Drop, Held };
    Fate judge(GstBuffer* buffer, Clock::time_point now, bool passAllowed)
    {
        const size_t size = gst_buffer_get_size(buffer);
        uint8_t head[2] = { 0, 0 };
        const size_t read = gst_buffer_extract(buffer, 0, head, sizeof head);
        const bool rtp = isRtpPacket(head, read);
        const auto drop = [&] {
            droppedRtp += rtp ? 1 : 0;
            return Fate::Drop;
        };
        if (rtpUntilDrop > 0 && rtp && --rtpUntilDrop == 0)
            return drop();
        if (conditions.dropEveryMarkedRtpPacket > 0 && rtp && (head[1] & 0x80)
            && ++markedSinceDrop >= conditions.dropEveryMarkedRtpPacket) {
            markedSinceDrop = 0;
            return drop();
        }
        const auto verdict
            = judgePacket(conditions, link, size, isDtlsControlRecord(head, read), uniform(random), now);
        if (verdict.drop || heldBytes + size > kMaxHeldBytes)
            return drop();
        if (passAllowed && held.empty() && verdict.release <= now)
            return Fate::Pass;
        held.push_back({ verdict.release, gst_buffer_ref(buffer) });
        heldBytes += size;
        if (!worker.joinable())
            worker = std::thread([this] { run(); });
        wake.notify_one();
        return Fate::Held;
    }

    void run()
    {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (held.empty()) {
                wake.wait(lock);
                continue;
            }
            if (held.front().release > Clock::now()) {
                wake.wait_until(lock, held.front().release);
                continue;
            }
            Held next = held.front();
            held.pop_front();
            heldBytes -= gst_buffer_get_size(next.buffer);
            lock.unlock();
            tlsHandingOn = this;
            if (sourcePad)
                gst_pad_push(pad, next.buffer);
            else
                gst_pad_chain(pad, next.buffer);
            tlsHandingOn = nullptr;
            lock.lock();
        }
    }

    static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer data)
    {
        // Made on the thread that added the probe, freed by whichever thread removes it.
        const platform::HandoverScope handover;
        Lane& lane = **static_cast<std::shared_ptr<Lane>*>(data);
        if (tlsHandingOn == &lane)
            return GST_PAD_PROBE_OK;
        std::lock_guard lock(lane.mutex);
        if (lane.stopping
            || (isIdle(lane.conditions) && lane.rtpUntilDrop == 0
                && lane.conditions.dropEveryMarkedRtpPacket == 0 && lane.held.empty()))
            return GST_PAD_PROBE_OK;
        const auto now = Clock::now();
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
            const Fate fate = lane.judge(GST_PAD_PROBE_INFO_BUFFER(info), now, true);
            return fate == Fate::Pass ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
        }
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            // Each packet of a list is judged on its own; those that pass are held for an
            // instant so that the list's order holds.
            GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
            const guint n = gst_buffer_list_length(list);
            for (guint i = 0; i < n; ++i)
                lane.judge(gst_buffer_list_get(list, i), now, false);
            return GST_PAD_PROBE_DROP;
        }
        return GST_PAD_PROBE_OK;
    }
};

LinkImpairer::~LinkImpairer()
{
    stop();
}

void LinkImpairer::attach(GstElement* webrtc)
{
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || webrtc_)
            return;
        webrtc_ = webrtc;
    }
    handler_
        = g_signal_connect(webrtc, "deep-element-added", G_CALLBACK(&LinkImpairer::onDeepElementAdded), this);
    forEachElementWithin(webrtc, [&](GstElement* element) { addElement(element); });
}

void LinkImpairer::onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer self)
{
    static_cast<LinkImpairer*>(self)->addElement(element);
}

void LinkImpairer::addElement(GstElement* element)
{
    const bool source = isMadeBy(element, "nicesrc");
    if (!source && !isMadeBy(element, "nicesink"))
        return;
    std::lock_guard lock(mutex_);
    if (stopped_ || g_object_get_data(G_OBJECT(element), kImpairedKey))
        return;
    GstPad* pad = gst_element_get_static_pad(element, source ? "src" : "sink");
    if (!pad)
        return;
    g_object_set_data(G_OBJECT(element), kImpairedKey, GINT_TO_POINTER(1));
    auto lane = std::make_shared<Lane>();
    lane->pad = pad;
    lane->sourcePad = source;
    lane->conditions = conditions_;
    lane->rtpUntilDrop = conditions_.dropRtpPacket;
    auto* data = new std::shared_ptr<Lane>(lane);
    platform::handoverSent(); // GStreamer's locks, which hand it to the probe, are unseen
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        &Lane::probe, data, [](gpointer p) {
            platform::handoverReceived();
            delete static_cast<std::shared_ptr<Lane>*>(p);
        });
    lanes_.push_back(std::move(lane));
}

void LinkImpairer::set(const LinkImpairment& conditions)
{
    std::lock_guard lock(mutex_);
    conditions_ = conditions;
    for (auto& lane : lanes_) {
        std::lock_guard laneLock(lane->mutex);
        lane->conditions = conditions;
        lane->rtpUntilDrop = conditions.dropRtpPacket;
        lane->markedSinceDrop = 0;
        lane->wake.notify_one();
    }
}

uint64_t LinkImpairer::droppedRtpPackets()
{
    std::lock_guard guard(mutex_);
    uint64_t total = 0;
    for (const auto& lane : lanes_) {
        std::lock_guard laneGuard(lane->mutex);
        total += lane->droppedRtp;
    }
    return total;
}

void LinkImpairer::stop()
{
    std::vector<std::shared_ptr<Lane>> lanes;
    {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return;
        stopped_ = true;
        lanes.swap(lanes_);
        if (webrtc_ && handler_)
            g_signal_handler_disconnect(webrtc_, handler_);
        webrtc_ = nullptr;
        handler_ = 0;
    }
    for (auto& lane : lanes) {
        {
            std::lock_guard laneLock(lane->mutex);
            lane->stopping = true;
            lane->dropHeld();
            lane->wake.notify_one();
        }
        if (lane->worker.joinable())
            lane->worker.join();
    }
}

} // namespace kovra::webrtc::detail
