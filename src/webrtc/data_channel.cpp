#include "webrtc/data_channel.h"

#include "webrtc/internal/data_channel_impl.h"
#include "webrtc/internal/gst_glue.h"

#include <cstring>

namespace kovra::webrtc {

using detail::postToMain;

struct DataChannel::Impl {
    GstWebRTCDataChannel* channel = nullptr;
    GstElement* webrtc = nullptr;
    Observer observer;
    std::vector<gulong> handlers;
    DataChannelState lastReported = DataChannelState::connecting;
    bool detached = false;

    void disconnect()
    {
        for (gulong h : handlers)
            g_signal_handler_disconnect(channel, h);
        handlers.clear();
    }
};

namespace {

using Weak = detail::SignalData<std::weak_ptr<DataChannel>>;

DataChannelState stateOf(GstWebRTCDataChannelState s)
{
    switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
        return DataChannelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
        return DataChannelState::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
        return DataChannelState::closed;
    default:
        return DataChannelState::connecting;
    }
}

} // namespace

DataChannel::DataChannel(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

DataChannel::~DataChannel()
{
    impl_->disconnect();
    g_object_unref(impl_->channel);
    if (impl_->webrtc)
        gst_object_unref(impl_->webrtc);
}

void DataChannel::setObserver(Observer observer)
{
    if (impl_->detached)
        return;
    impl_->observer = std::move(observer);
}

std::string DataChannel::label() const
{
    gchar* s = nullptr;
    g_object_get(impl_->channel, "label", &s, nullptr);
    std::string r = s ? s : "";
    g_free(s);
    return r;
}

std::string DataChannel::protocol() const
{
    gchar* s = nullptr;
    g_object_get(impl_->channel, "protocol", &s, nullptr);
    std::string r = s ? s : "";
    g_free(s);
    return r;
}

int DataChannel::channelId() const
{
    gint id = -1;
    g_object_get(impl_->channel, "id", &id, nullptr);
    return id;
}

bool DataChannel::isOrdered() const
{
    gboolean v = TRUE;
    g_object_get(impl_->channel, "ordered", &v, nullptr);
    return v;
}

int DataChannel::maxRetransmits() const
{
    gint v = -1;
    g_object_get(impl_->channel, "max-retransmits", &v, nullptr);
    return v;
}

bool DataChannel::isNegotiated() const
{
    gboolean v = FALSE;
    g_object_get(impl_->channel, "negotiated", &v, nullptr);
    return v;
}

DataChannelState DataChannel::readyState() const
{
    GstWebRTCDataChannelState s;
    g_object_get(impl_->channel, "ready-state", &s, nullptr);
    return stateOf(s);
}

uint64_t DataChannel::bufferedAmount() const
{
    guint64 v = 0;
    g_object_get(impl_->channel, "buffered-amount", &v, nullptr);
    return v;
}

uint64_t DataChannel::bufferedAmountLowThreshold() const
{
    guint64 v = 0;
    g_object_get(impl_->channel, "buffered-amount-low-threshold", &v, nullptr);
    return v;
}

void DataChannel::setBufferedAmountLowThreshold(uint64_t threshold)
{
    g_object_set(impl_->channel, "buffered-amount-low-threshold", guint64(threshold), nullptr);
}

uint64_t DataChannel::maxMessageSize() const
{
    if (!impl_->webrtc)
        return 0;
    GObject* sctp = nullptr;
    g_object_get(impl_->webrtc, "sctp-transport", &sctp, nullptr);
    if (!sctp)
        return 0;
    guint64 size = 0;
    g_object_get(sctp, "max-message-size", &size, nullptr);
    g_object_unref(sctp);
    return size;
}

bool DataChannel::sendData(const DataBuffer& buffer)
{
    if (readyState() != DataChannelState::open)
        return false;
    const uint64_t limit = maxMessageSize();
    if (limit > 0 && buffer.data.size() > limit) {
        detail::log(LogSeverity::warning,
            "data channel \"" + label() + "\": message of " + std::to_string(buffer.data.size())
                + " bytes exceeds the limit of " + std::to_string(limit));
        return false;
    }
    GError* error = nullptr;
    gboolean ok;
    if (buffer.isBinary) {
        GBytes* bytes = g_bytes_new(buffer.data.data(), buffer.data.size());
        ok = gst_webrtc_data_channel_send_data_full(impl_->channel, bytes, &error);
        g_bytes_unref(bytes);
    } else {
        std::string text(buffer.data.begin(), buffer.data.end());
        ok = gst_webrtc_data_channel_send_string_full(impl_->channel, text.c_str(), &error);
    }
    if (!ok) {
        detail::log(LogSeverity::warning,
            "data channel \"" + label() + "\": send failed: " + (error ? error->message : "?"));
        g_clear_error(&error);
    }
    return ok;
}

void DataChannel::close()
{
    gst_webrtc_data_channel_close(impl_->channel);
}

namespace detail {

struct DataChannelAccess {
    static DataChannel::Impl& impl(DataChannel& dc) { return *dc.impl_; }

    static void detach(DataChannel& dc)
    {
        dc.impl_->detached = true;
        dc.impl_->disconnect();
        dc.impl_->observer = {};
    }

    static void reportState(const Weak& weak)
    {
        postToMain([weak] {
            auto self = weak.lock();
            if (!self)
                return;
            auto& impl = *self->impl_;
            const DataChannelState state = self->readyState();
            if (state == impl.lastReported)
                return;
            impl.lastReported = state;
            if (impl.observer.stateChanged)
                impl.observer.stateChanged(state);
        });
    }

    static void reportMessage(const Weak& weak, DataBuffer buffer)
    {
        postToMain([weak, buffer = std::move(buffer)] {
            auto self = weak.lock();
            if (self && self->impl_->observer.messageReceived)
                self->impl_->observer.messageReceived(buffer);
        });
    }

    static void reportBufferedAmountLow(const Weak& weak)
    {
        postToMain([weak] {
            auto self = weak.lock();
            if (self && self->impl_->observer.bufferedAmountLow)
                self->impl_->observer.bufferedAmountLow(self->bufferedAmount());
        });
    }
};

void detachDataChannel(DataChannel& channel)
{
    DataChannelAccess::detach(channel);
}

std::shared_ptr<DataChannel> wrapDataChannel(GstWebRTCDataChannel* channel, GstElement* webrtcbin)
{
    auto impl = std::make_unique<DataChannel::Impl>();
    impl->channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
    impl->webrtc = webrtcbin ? GST_ELEMENT(gst_object_ref(webrtcbin)) : nullptr;
    DataChannel::Impl* raw = impl.get();
    auto dc = std::make_shared<DataChannel>(std::move(impl));
    const Weak weak = dc;
    raw->lastReported = dc->readyState();

    auto onState = +[](GObject*, GParamSpec*, Weak* w) { DataChannelAccess::reportState(*w); };
    auto onData = +[](GstWebRTCDataChannel*, GBytes* bytes, Weak* w) {
        DataBuffer b;
        if (bytes) {
            gsize size = 0;
            auto* p = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
            b.data.assign(p, p + size);
        }
        DataChannelAccess::reportMessage(*w, std::move(b));
    };
    auto onString = +[](GstWebRTCDataChannel*, gchar* str, Weak* w) {
        DataBuffer b;
        b.isBinary = false;
        if (str)
            b.data.assign(str, str + strlen(str));
        DataChannelAccess::reportMessage(*w, std::move(b));
    };
    auto onLow = +[](GstWebRTCDataChannel*, Weak* w) { DataChannelAccess::reportBufferedAmountLow(*w); };
    auto onOpenOrClose = +[](GstWebRTCDataChannel*, Weak* w) { DataChannelAccess::reportState(*w); };
    raw->handlers.push_back(connectWithData(channel, "notify::ready-state", G_CALLBACK(onState), weak));
    raw->handlers.push_back(connectWithData(channel, "on-open", G_CALLBACK(onOpenOrClose), weak));
    raw->handlers.push_back(connectWithData(channel, "on-close", G_CALLBACK(onOpenOrClose), weak));
    raw->handlers.push_back(connectWithData(channel, "on-message-data", G_CALLBACK(onData), weak));
    raw->handlers.push_back(connectWithData(channel, "on-message-string", G_CALLBACK(onString), weak));
    raw->handlers.push_back(connectWithData(channel, "on-buffered-amount-low", G_CALLBACK(onLow), weak));
    return dc;
}

} // namespace detail
} // namespace kovra::webrtc
