#include "webrtc/frame_transformer.h"

#include "platform/thread_handover.h"
#include "webrtc/internal/frame_transform_probe.h"

#include <vector>

namespace kovra::webrtc {

void FrameTransformSlot::set(std::shared_ptr<FrameTransformer> transformer)
{
    std::lock_guard lock(m_mutex);
    m_transformer = std::move(transformer);
}

std::shared_ptr<FrameTransformer> FrameTransformSlot::get() const
{
    std::lock_guard lock(m_mutex);
    return m_transformer;
}

std::optional<std::string> FrameTransformSlot::apply(const EncodedMediaFrame& frame) const
{
    const auto transformer = get();
    if (!transformer)
        return frame.data;
    try {
        return transformer->transformFrame(frame);
    } catch (...) {
        return std::nullopt; // a frame the transformer could not handle is not sent in clear
    }
}

} // namespace kovra::webrtc

// ---- the pad probe that drives a slot (internal) ---------------------------------------------

namespace kovra::webrtc::detail {
namespace {

struct ProbeContext {
    std::shared_ptr<FrameTransformSlot> slot;
    MediaKind kind;
    std::string codec;
    std::uint32_t ssrc;
};

/// NAL length size of a length-prefixed (avc/hvc1) stream on `pad`; 0 for Annex-B or audio.
int nalLengthSize(GstPad* pad)
{
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        return 0;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const char* format = gst_structure_get_string(s, "stream-format");
    const bool hevc = gst_structure_has_name(s, "video/x-h265");
    int size = 0;
    if (format && std::string(format) != "byte-stream") {
        size = 4;
        const GValue* value = gst_structure_get_value(s, "codec_data");
        GstBuffer* config
            = value && G_VALUE_HOLDS(value, GST_TYPE_BUFFER) ? gst_value_get_buffer(value) : nullptr;
        const gsize at = hevc ? 21 : 4; // lengthSizeMinusOne in avcC / hvcC
        guint8 byte = 0;
        if (config && gst_buffer_extract(config, at, &byte, 1) == 1)
            size = (byte & 0x03) + 1;
    }
    gst_caps_unref(caps);
    return size;
}

/// Length-prefixed NAL units to Annex-B; none when the lengths do not add up.
std::optional<std::string> toAnnexB(const std::string& data, int lengthSize)
{
    std::string out;
    std::size_t at = 0;
    while (at < data.size()) {
        if (at + std::size_t(lengthSize) > data.size())
            return std::nullopt;
        std::size_t length = 0;
        for (int i = 0; i < lengthSize; ++i)
            length = (length << 8) | static_cast<unsigned char>(data[at + std::size_t(i)]);
        at += std::size_t(lengthSize);
        if (length > data.size() - at)
            return std::nullopt;
        out.append("\0\0\0\1", 4);
        out.append(data, at, length);
        at += length;
    }
    return out;
}

/// Annex-B back to length-prefixed NAL units (start codes of 3 or 4 bytes).
std::string fromAnnexB(const std::string& data, int lengthSize)
{
    std::vector<std::pair<std::size_t, std::size_t>> units; // begin, end
    std::size_t begin = std::string::npos;
    for (std::size_t i = 0; i + 2 < data.size(); ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
            continue;
        std::size_t end = i;
        if (end > 0 && data[end - 1] == 0)
            --end;
        if (begin != std::string::npos)
            units.emplace_back(begin, std::max(begin, end));
        begin = i + 3;
        i += 2;
    }
    if (begin != std::string::npos)
        units.emplace_back(begin, data.size());
    std::string out;
    for (const auto& [b, e] : units) {
        const std::size_t length = e - b;
        for (int i = lengthSize - 1; i >= 0; --i)
            out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
        out.append(data, b, length);
    }
    return out;
}

/// The transformed copy of `in`, or null when the frame is to be dropped.
GstBuffer* transformBuffer(
    const ProbeContext& ctx, FrameTransformer& transformer, GstBuffer* in, int lengthSize)
{
    EncodedMediaFrame frame;
    frame.kind = ctx.kind;
    frame.codec = ctx.codec;
    frame.ssrc = ctx.ssrc;
    frame.keyFrame = !GST_BUFFER_FLAG_IS_SET(in, GST_BUFFER_FLAG_DELTA_UNIT);
    GstMapInfo map;
    if (!gst_buffer_map(in, &map, GST_MAP_READ))
        return nullptr;
    frame.data.assign(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(in, &map);
    if (lengthSize) {
        auto annexB = toAnnexB(frame.data, lengthSize);
        if (!annexB)
            return nullptr;
        frame.data = std::move(*annexB);
    }
    std::optional<std::string> out;
    try {
        out = transformer.transformFrame(frame);
    } catch (...) {
        out.reset(); // dropped rather than sent untransformed
    }
    if (!out || out->empty())
        return nullptr;
    if (lengthSize)
        *out = fromAnnexB(*out, lengthSize);
    GstBuffer* result = gst_buffer_new_memdup(out->data(), out->size());
    gst_buffer_copy_into(result, in,
        GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META), 0,
        static_cast<gsize>(-1));
    return result;
}

GstPadProbeReturn transformProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    const auto& ctx = *static_cast<ProbeContext*>(data);
    const auto transformer = ctx.slot->get();
    if (!transformer)
        return GST_PAD_PROBE_OK;
    const int lengthSize = ctx.kind == MediaKind::video ? nalLengthSize(pad) : 0;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* in = GST_PAD_PROBE_INFO_BUFFER(info);
        GstBuffer* out = transformBuffer(ctx, *transformer, in, lengthSize);
        if (!out)
            return GST_PAD_PROBE_DROP;
        gst_buffer_unref(in);
        GST_PAD_PROBE_INFO_DATA(info) = out;
        return GST_PAD_PROBE_OK;
    }
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        GST_PAD_PROBE_INFO_DATA(info) = list;
        for (guint i = gst_buffer_list_length(list); i-- > 0;) {
            GstBuffer* out = transformBuffer(ctx, *transformer, gst_buffer_list_get(list, i), lengthSize);
            gst_buffer_list_remove(list, i, 1);
            if (out)
                gst_buffer_list_insert(list, gint(i), out);
        }
        return gst_buffer_list_length(list) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    // The context was made on the thread that added the probe, handed over under GStreamer's locks.
    platform::handoverReceived();
    const GstPadProbeReturn result = transformProbe(pad, info, data);
    // The context is freed on whichever thread removes the probe, ordered by GLib's locks.
    platform::handoverSent();
    return result;
}

} // namespace

void addFrameTransformProbe(GstPad* pad, std::shared_ptr<FrameTransformSlot> slot, MediaKind kind,
    std::string codec, std::uint32_t ssrc)
{
    auto* context = new ProbeContext { std::move(slot), kind, std::move(codec), ssrc };
    platform::handoverSent();
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        onBuffer, context, [](gpointer data) {
            platform::handoverReceived();
            delete static_cast<ProbeContext*>(data);
        });
}

} // namespace kovra::webrtc::detail
