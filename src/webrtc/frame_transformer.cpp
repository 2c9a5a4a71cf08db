#include "webrtc/frame_transformer.h"

#include "webrtc/internal/frame_transform_probe.h"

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

/// The transformed copy of `in`, or null when the frame is to be dropped.
GstBuffer* transformBuffer(const ProbeContext& ctx, FrameTransformer& transformer, GstBuffer* in)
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
    std::optional<std::string> out;
    try {
        out = transformer.transformFrame(frame);
    } catch (...) {
        out.reset(); // dropped rather than sent untransformed
    }
    if (!out || out->empty())
        return nullptr;
    GstBuffer* result = gst_buffer_new_memdup(out->data(), out->size());
    gst_buffer_copy_into(result, in,
        GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META), 0,
        static_cast<gsize>(-1));
    return result;
}

GstPadProbeReturn onBuffer(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    const auto& ctx = *static_cast<ProbeContext*>(data);
    const auto transformer = ctx.slot->get();
    if (!transformer)
        return GST_PAD_PROBE_OK;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* in = GST_PAD_PROBE_INFO_BUFFER(info);
        GstBuffer* out = transformBuffer(ctx, *transformer, in);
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
            GstBuffer* out = transformBuffer(ctx, *transformer, gst_buffer_list_get(list, i));
            gst_buffer_list_remove(list, i, 1);
            if (out)
                gst_buffer_list_insert(list, gint(i), out);
        }
        return gst_buffer_list_length(list) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

} // namespace

void addFrameTransformProbe(GstPad* pad, std::shared_ptr<FrameTransformSlot> slot, MediaKind kind,
    std::string codec, std::uint32_t ssrc)
{
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        onBuffer, new ProbeContext { std::move(slot), kind, std::move(codec), ssrc },
        [](gpointer data) { delete static_cast<ProbeContext*>(data); });
}

} // namespace kovra::webrtc::detail
