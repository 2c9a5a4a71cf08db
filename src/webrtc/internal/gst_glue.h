// Internal helpers shared by the layer's sources: the process-wide pipeline, delivery onto the
// main thread, and small owners for GStreamer objects. Not part of the public interface.
#pragma once

#include "platform/thread_handover.h"
#include "webrtc/runtime.h"

#include <gst/gst.h>

#include <functional>
#include <string>

struct _GstWebRTCRTPTransceiver; // gst/webrtc/webrtc.h, which the callers include

namespace kovra::webrtc::detail {

/// The pipeline every peer connection lives in (one per process, PLAYING once initialised).
/// Sharing it lets received RTP be linked straight into another peer connection.
GstElement* sharedPipeline();

/// Closes and tears down every peer connection that still holds media-stack objects (those
/// open and those whose close is still under way). Main thread; used by shutdown().
void shutdownPeerConnections();

/// Runs `fn` on the main (Qt) thread, later, in posting order. Safe from any thread.
void postToMain(std::function<void()> fn);

/// Logs through the installed bridge.
void log(LogSeverity severity, const std::string& message);

/// Makes an element or throws WebRtcError(operationFailed) naming the missing factory.
GstElement* makeElement(const char* factory, const char* name = nullptr);

/// Whether `element` was made by the factory named `factory` ("rtpsession", "rtpbin", ...).
bool isMadeBy(GstElement* element, const char* factory);
/// True for a video transceiver, also a sender's that has not sent yet (its codec preferences
/// tell its kind).
bool isVideoTransceiver(_GstWebRTCRTPTransceiver* transceiver);

/// Whether `element` sits directly in one of webrtcbin's transport receive bins.
bool inTransportReceiveBin(GstElement* element);

/// Calls `fn` for every element inside `bin`, at any depth (a resync starts the walk again).
void forEachElementWithin(GstElement* bin, const std::function<void(GstElement*)>& fn);

/// Calls `attach` with the internal session of every RTP session element inside `webrtc`, those
/// there now and those added later (on the thread that adds them), once per element for each
/// `key`.
void watchRtpSessions(GstElement* webrtc, const char* key, std::function<void(GObject* session)> attach);

/// Buffers pushed on the source pad `pad` are handed to its peer by a probe, and the push reports
/// success whatever the peer answers (a fatal answer is logged once, naming `what`): one branch
/// that stops (flushing, end of stream, an error) then stops neither the element that pushes nor,
/// through the flow going back, the elements before it.
void keepPushingWhateverItAnswers(GstPad* pad, std::string what);

/// Running time of the shared pipeline now, in nanoseconds (0 before it runs).
GstClockTime runningTimeNow();

/// Owns one reference of a GObject-derived object.
template <typename T> class GRef {
public:
    GRef() = default;
    explicit GRef(T* p)
        : p_(p)
    {
    }
    GRef(const GRef& o)
        : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr)
    {
    }
    GRef& operator=(GRef o)
    {
        std::swap(p_, o.p_);
        return *this;
    }
    ~GRef()
    {
        if (p_)
            g_object_unref(p_);
    }
    T* get() const { return p_; }
    T* release()
    {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

/// Data for a signal handler on a streaming thread. GLib's locks are invisible to thread checkers,
/// so taking a copy there first marks the hand-over from the thread that connected it.
template <typename T> struct SignalData : T {
    using T::T;
    SignalData(const T& value)
        : T(value)
    {
    }
    SignalData(const SignalData& other)
        : T((platform::handoverReceived(), static_cast<const T&>(other)))
    {
    }
    SignalData& operator=(const SignalData&) = default;
};

/// Connects a signal whose handler receives a heap copy of `data`, freed with the handler.
template <typename Data>
gulong connectWithData(gpointer instance, const char* signal, GCallback handler, const Data& data)
{
    auto* copy = new Data(data);
    platform::handoverSent();
    return g_signal_connect_data(
        instance, signal, handler, copy,
        [](gpointer d, GClosure*) {
            platform::handoverReceived();
            delete static_cast<Data*>(d);
        },
        GConnectFlags(0));
}

} // namespace kovra::webrtc::detail
