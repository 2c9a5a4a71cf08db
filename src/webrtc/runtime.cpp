#include "webrtc/runtime.h"

#include "platform/application_end.h"
#include "platform/crypto.h"
#include "platform/thread_handover.h"
#include "webrtc/internal/gst_glue.h"
#include "webrtc/webrtc_error.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kovra::webrtc {
namespace {

std::mutex logMutex;
// Never destroyed: GStreamer's log hook stays installed for the life of the process, and a media
// thread that logs while the statics are destroyed would copy a destroyed sink (a double free).
LogSink& logSink = *new LogSink;
LogSeverity logMinimum = LogSeverity::warning;
// GStreamer's log functions are changed under their own lock: GStreamer logs while it changes
// them, and that line comes back through the bridge, which takes logMutex.
std::mutex gstHookMutex;
bool gstLogHooked = false;

// Start and shutdown; the pipeline is only replaced under this lock.
std::mutex initMutex;
std::atomic<bool> initialized { false };
bool elementsChecked = false;
GstElement* pipeline = nullptr;

void shutdownAtApplicationEnd()
{
    shutdown();
}

LogSeverity severityOf(GstDebugLevel level)
{
    switch (level) {
    case GST_LEVEL_ERROR:
        return LogSeverity::error;
    case GST_LEVEL_WARNING:
    case GST_LEVEL_FIXME:
        return LogSeverity::warning;
    case GST_LEVEL_INFO:
        return LogSeverity::info;
    default:
        return LogSeverity::verbose;
    }
}

// GStreamer lines left out of the log, known by where they come from (before they are formatted).
// webrtcbin (1.22) checks every FEC decoder of a bundled transport against every transceiver on it
// each time it updates the transport's elements, and warns for each decoder whose payload type is
// not that transceiver's: a connection receiving n streams of two codecs on one transport logs about
// n²/2 such lines for each new stream (a codec swap's new track brings one), none of them a fault.
bool isLeftOutOfTheLog(const gchar* category, const gchar* function)
{
    return category && function && std::strcmp(category, "webrtcbin") == 0
        && std::strcmp(function, "try_match_transceiver_with_fec_decoder") == 0;
}

void gstLogHandler(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* function,
    gint line, GObject*, GstDebugMessage* message, gpointer)
{
    if (isLeftOutOfTheLog(gst_debug_category_get_name(category), function))
        return;
    const LogSeverity severity = severityOf(level);
    std::string text = std::string(gst_debug_category_get_name(category)) + " " + file + ":"
        + std::to_string(line) + " " + (gst_debug_message_get(message) ? gst_debug_message_get(message) : "");
    detail::log(severity, text);
}

// Set while a latency recalculation waits on the main thread: a burst of messages asks for one.
std::atomic<bool> latencyRecalculationPosted { false };

// The shared pipeline's messages are read on the thread that posts them and dropped there. A bus
// watch takes one message a pass of the main loop, while every connection's elements post dozens
// as they start and stop: under participants coming and going the bus held a hundred thousand,
// each holding its element, and with it the closed connection's ICE thread and buffers, until it
// was read.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer)
{
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        GError* err = nullptr;
        gchar* dbg = nullptr;
        gst_message_parse_error(message, &err, &dbg);
        detail::log(LogSeverity::error,
            std::string("media error from ") + GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) + ": "
                + (err ? err->message : "?") + (dbg ? std::string(" (") + dbg + ")" : ""));
        g_clear_error(&err);
        g_free(dbg);
        break;
    }
    case GST_MESSAGE_WARNING: {
        GError* err = nullptr;
        gst_message_parse_warning(message, &err, nullptr);
        detail::log(LogSeverity::warning,
            std::string("media warning from ") + GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) + ": "
                + (err ? err->message : "?"));
        g_clear_error(&err);
        break;
    }
    case GST_MESSAGE_LATENCY:
        // On the main thread, as a bus watch did: a streaming thread must not query the pipeline.
        if (!latencyRecalculationPosted.exchange(true))
            detail::postToMain([] {
                latencyRecalculationPosted = false;
                if (pipeline)
                    gst_bin_recalculate_latency(GST_BIN(pipeline));
            });
        break;
    default:
        break;
    }
    // A handler that drops a message releases it.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// Brings GStreamer's own log in line with the bridge (GStreamer initialised). Only GStreamer's
// errors and warnings are raised to be logged: its info and debug output is far too chatty for an
// application log (GST_DEBUG still turns it on, and the bridge then takes what reaches the
// minimum). While the bridge runs, GStreamer's own printer to standard error is taken off unless
// GST_DEBUG asked for it, so no line is printed twice.
void hookGstLog()
{
    static const bool gstDebugAsked = g_getenv("GST_DEBUG") != nullptr;
    std::lock_guard hookLock(gstHookMutex);
    bool wanted = false;
    LogSeverity minimum = LogSeverity::warning;
    {
        std::lock_guard lock(logMutex);
        wanted = static_cast<bool>(logSink);
        minimum = logMinimum;
    }
    if (wanted && !gstLogHooked) {
        gst_debug_add_log_function(gstLogHandler, nullptr, nullptr);
        if (!gstDebugAsked)
            gst_debug_remove_log_function(gst_debug_log_default);
        gstLogHooked = true;
    } else if (!wanted && gstLogHooked) {
        gst_debug_remove_log_function(gstLogHandler);
        if (!gstDebugAsked)
            gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
        gstLogHooked = false;
    }
    if (wanted) {
        const GstDebugLevel level = minimum == LogSeverity::error ? GST_LEVEL_ERROR : GST_LEVEL_WARNING;
        if (gst_debug_get_default_threshold() < level)
            gst_debug_set_default_threshold(level);
    }
}

// Every connection's DTLS transport signs with the process's one generated certificate, which
// GStreamer makes (an RSA key) when the first DTLS element is made: 0.6 to 1.3 s on a busy
// machine, spent inside the first connection's set-up (the first join of a viewer, the media
// server's first peer). It is made ahead, on a thread of its own, as the stack starts; a
// connection that needs it sooner waits for that same generation. The process waits for that
// thread at exit, before OpenSSL's own clean-up (registered first, so it runs after ours): a
// process ending while the key is made would otherwise crash in a lock OpenSSL already freed.
std::thread* certificateThread = nullptr;
pid_t certificateThreadProcess = 0;

void joinCertificateThread()
{
    // A forked child that exits has the object but not the thread.
    if (certificateThread && certificateThread->joinable() && getpid() == certificateThreadProcess)
        certificateThread->join();
}

void makeTheCertificateAhead()
{
    static std::once_flag once;
    std::call_once(once, [] {
        platform::crypto::startLibrary();
        certificateThreadProcess = getpid();
        certificateThread = new std::thread([] {
            if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr))
                gst_object_unref(gst_object_ref_sink(dtls));
        });
        std::atexit(joinCertificateThread);
    });
}

void doInitialize()
{
    gst_init(nullptr, nullptr);
    hookGstLog();
    if (elementsChecked) {
        // Started again after a shutdown: the elements were there.
    } else {
        static const char* required[] = { "webrtcbin", "nicesrc", "dtlssrtpenc", "srtpenc", "sctpenc",
            "rtph264pay", "rtph264depay", "h264parse", "rtpopuspay", "rtpopusdepay", "opusenc", "opusdec",
            "appsrc", "appsink", "tee", "queue", "audioconvert", "audioresample" };
        for (const char* name : required) {
            GstElementFactory* f = gst_element_factory_find(name);
            if (!f)
                throw WebRtcError(WebRtcError::Kind::unsupported,
                    std::string("media element \"") + name + "\" is not installed");
            gst_object_unref(f);
        }
        elementsChecked = true;
    }
    pipeline = gst_pipeline_new("kovra-webrtc");
    // webrtcbin puts clocksync elements behind its sink pads; with live sources stamped at push
    // time they would only hold packets back (by the whole latency when relaying).
    g_signal_connect(pipeline, "deep-element-added",
        G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer) {
            GstElementFactory* f = gst_element_get_factory(element);
            if (f && !strcmp(GST_OBJECT_NAME(f), "clocksync"))
                g_object_set(element, "sync", FALSE, nullptr);
        }),
        nullptr);
    // One posted before a shutdown may never have run (its application gone).
    latencyRecalculationPosted = false;
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, onBusMessage, nullptr, nullptr);
    gst_object_unref(bus);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        pipeline = nullptr;
        throw WebRtcError(WebRtcError::Kind::operationFailed, "the media pipeline did not start");
    }
    // Media threads must not outlive the application: the stack ends with it, from its thread,
    // before the application takes its GUI parts down (each main), or else from its destructor.
    platform::atApplicationEnd(shutdownAtApplicationEnd);
    qAddPostRoutine(shutdownAtApplicationEnd);
    initialized = true;
    makeTheCertificateAhead();
}

} // namespace

void initialize()
{
    std::lock_guard lock(initMutex);
    if (!initialized)
        doInitialize();
}

void shutdown()
{
    std::lock_guard lock(initMutex);
    if (!initialized)
        return;
    qRemovePostRoutine(shutdownAtApplicationEnd);
    platform::removeApplicationEnd(shutdownAtApplicationEnd);
    detail::shutdownPeerConnections();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    pipeline = nullptr;
    initialized = false;
}

bool isInitialized()
{
    return initialized;
}

void setLogSink(LogSink sink, LogSeverity minimum)
{
    {
        std::lock_guard lock(logMutex);
        logSink = std::move(sink);
        logMinimum = minimum;
    }
    // GStreamer is hooked once it runs (initialize() does it otherwise): the bridge alone does
    // not start the media stack.
    if (gst_is_initialized())
        hookGstLog();
}

namespace detail {

GstElement* sharedPipeline()
{
    return pipeline;
}

namespace {

struct PostedToMain {
    std::function<void()> fn;
    void operator()() const
    {
        try {
            fn();
        } catch (const std::exception& e) {
            log(LogSeverity::error, std::string("uncaught error in a media callback: ") + e.what());
        }
    }
};

} // namespace

void postToMain(std::function<void()> fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app, kovra::platform::handedOver(PostedToMain { std::move(fn) }), Qt::QueuedConnection);
}

void log(LogSeverity severity, const std::string& message)
{
    LogSink sink;
    {
        std::lock_guard lock(logMutex);
        if (!logSink || severity < logMinimum || severity == LogSeverity::none)
            return;
        sink = logSink;
    }
    sink(severity, message);
}

bool isMadeBy(GstElement* element, const char* factory)
{
    GstElementFactory* made = gst_element_get_factory(element);
    return made && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(made)), factory) == 0;
}

bool isVideoTransceiver(GstWebRTCRTPTransceiver* t)
{
    GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
    g_object_get(t, "kind", &kind, nullptr);
    if (kind == GST_WEBRTC_KIND_UNKNOWN) {
        // A sender's transceiver learns its kind from what it sends: its preferences tell.
        GstCaps* prefs = nullptr;
        g_object_get(t, "codec-preferences", &prefs, nullptr);
        if (prefs && gst_caps_get_size(prefs) > 0) {
            const gchar* media = gst_structure_get_string(gst_caps_get_structure(prefs, 0), "media");
            if (media && std::strcmp(media, "video") == 0)
                kind = GST_WEBRTC_KIND_VIDEO;
        }
        if (prefs)
            gst_caps_unref(prefs);
    }
    return kind == GST_WEBRTC_KIND_VIDEO;
}

bool inTransportReceiveBin(GstElement* element)
{
    GstObject* parent = gst_object_get_parent(GST_OBJECT(element));
    if (!parent)
        return false;
    // webrtcbin makes its receive bins without a factory: known by their type.
    const bool inReceiveBin = std::strcmp(G_OBJECT_TYPE_NAME(parent), "TransportReceiveBin") == 0;
    gst_object_unref(parent);
    return inReceiveBin;
}

void forEachElementWithin(GstElement* bin, const std::function<void(GstElement*)>& fn)
{
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
        switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK:
            fn(GST_ELEMENT(g_value_get_object(&item)));
            g_value_reset(&item);
            break;
        case GST_ITERATOR_RESYNC:
            gst_iterator_resync(it);
            break;
        default:
            done = true;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

namespace {

struct SessionWatch {
    std::string key;
    std::function<void(GObject*)> attach;
};
using SessionWatchRef = SignalData<std::shared_ptr<const SessionWatch>>;

void watchSession(GstElement* element, const SessionWatch& watch)
{
    if (!isMadeBy(element, "rtpsession") || g_object_get_data(G_OBJECT(element), watch.key.c_str()))
        return;
    g_object_set_data(G_OBJECT(element), watch.key.c_str(), GINT_TO_POINTER(1));
    GObject* session = nullptr;
    g_object_get(element, "internal-session", &session, nullptr);
    if (!session)
        return;
    watch.attach(session);
    g_object_unref(session);
}

void onSessionElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data)
{
    const platform::HandoverScope handover;
    watchSession(element, **static_cast<SessionWatchRef*>(data));
}

} // namespace

void watchRtpSessions(GstElement* webrtc, const char* key, std::function<void(GObject* session)> attach)
{
    const SessionWatchRef ref(std::make_shared<const SessionWatch>(SessionWatch { key, std::move(attach) }));
    connectWithData(webrtc, "deep-element-added", G_CALLBACK(&onSessionElementAdded), ref);
    forEachElementWithin(webrtc, [&](GstElement* element) { watchSession(element, *ref); });
}

GstElement* makeElement(const char* factory, const char* name)
{
    GstElement* e = gst_element_factory_make(factory, name);
    if (!e)
        throw WebRtcError(
            WebRtcError::Kind::operationFailed, std::string("cannot create \"") + factory + "\"");
    return e;
}

namespace {

// A buffer handed straight to the peer skips the sticky events a push sends first. A pad linked
// while its source streams can be linked between the two (the push found no peer for its events,
// the handing on finds one; the link marks them pending for the new peer): the peer would get
// data before its stream-start, caps and segment, and webrtcbin then never sends a forwarded
// copy. Pending ones are pushed first, through the pad's own event probes (a payload rewrite sees
// the caps); a pad with none pending costs a flag read.
void sendPendingStickyEventsFirst(GstPad* pad)
{
    GST_OBJECT_LOCK(pad);
    const bool pending = GST_PAD_HAS_PENDING_EVENTS(pad);
    GST_OBJECT_UNLOCK(pad);
    if (!pending)
        return;
    std::vector<GstEvent*> events;
    gst_pad_sticky_events_foreach(
        pad,
        [](GstPad*, GstEvent** event, gpointer data) -> gboolean {
            static_cast<std::vector<GstEvent*>*>(data)->push_back(gst_event_ref(*event));
            return TRUE;
        },
        &events);
    for (GstEvent* event : events)
        gst_pad_push_event(pad, event);
}

} // namespace

void keepPushingWhateverItAnswers(GstPad* pad, std::string what)
{
    struct Branch {
        std::string what;
        std::atomic<bool> reported { false };
    };
    auto* branch = new Branch { std::move(what) };
    platform::handoverSent(); // GStreamer's locks, which hand it to the probe, are unseen
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad* pad, GstPadProbeInfo* info, gpointer data) {
            const platform::HandoverScope handover;
            GstPad* peer = gst_pad_get_peer(pad);
            if (!peer)
                return GST_PAD_PROBE_OK; // unlinked: the usual not-linked answer
            sendPendingStickyEventsFirst(pad);
            GstMiniObject* item = GST_MINI_OBJECT_CAST(GST_PAD_PROBE_INFO_DATA(info));
            GST_PAD_PROBE_INFO_DATA(info) = nullptr; // handed on below
            const GstFlowReturn flow = (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
                ? gst_pad_chain_list(peer, GST_BUFFER_LIST_CAST(item))
                : gst_pad_chain(peer, GST_BUFFER_CAST(item));
            gst_object_unref(peer);
            auto* b = static_cast<Branch*>(data);
            if (flow != GST_FLOW_OK && flow != GST_FLOW_NOT_LINKED && !b->reported.exchange(true))
                log(LogSeverity::warning,
                    b->what + " answered " + gst_flow_get_name(flow) + "; what feeds it goes on");
            GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_OK;
            return GST_PAD_PROBE_HANDLED;
        },
        branch,
        [](gpointer data) {
            platform::handoverReceived();
            delete static_cast<Branch*>(data);
        });
}

GstClockTime runningTimeNow()
{
    if (!pipeline)
        return 0;
    GstClock* clock = gst_element_get_clock(pipeline);
    if (!clock)
        return 0;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(pipeline);
    return now > base ? now - base : 0;
}

} // namespace detail
} // namespace kovra::webrtc
