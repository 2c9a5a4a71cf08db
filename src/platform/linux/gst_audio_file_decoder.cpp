// Compiled on its own (CMakeLists): GStreamer's headers pull in GLib's, which use a word Qt's
// headers define as a keyword.
#include "platform/audio_file_decoder.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <chrono>
#include <vector>

namespace kovra::platform {

namespace {

// Frames past this make no single buffer (AudioPcmBuffer's own limit).
constexpr std::uint64_t kMaxFrames = 1ull << 28;

std::string busError(GstElement* pipeline)
{
    GstBus* bus = gst_element_get_bus(pipeline);
    std::string out;
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        out = error && error->message ? error->message : "decoding failed";
        if (error)
            g_error_free(error);
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    return out;
}

} // namespace

DecodedAudio decodeAudioFile(const std::string& path, int limitSeconds)
{
    DecodedAudio out;
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        out.error = error && error->message ? error->message : "GStreamer does not start";
        if (error)
            g_error_free(error);
        return out;
    }
    gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
    GstElement* play = gst_element_factory_make("playbin", nullptr);
    GstElement* tail = gst_parse_bin_from_description(
        "audioconvert ! audio/x-raw,format=F32LE,layout=interleaved ! appsink name=pcm sync=false", TRUE,
        nullptr);
    GstElement* noVideo = gst_element_factory_make("fakesink", nullptr);
    if (!uri || !play || !tail || !noVideo) {
        out.error = "the GStreamer base plug-ins (playbin, audioconvert, appsink) are missing";
        g_free(uri);
        for (GstElement* e : { play, tail, noVideo })
            if (e)
                gst_object_unref(e);
        return out;
    }
    // Audio only (playbin's flags audio 0x2 and soft volume 0x10): no video, text or visualisations.
    g_object_set(play, "uri", uri, "audio-sink", tail, "video-sink", noVideo, "flags", 0x12, nullptr);
    g_free(uri);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(tail), "pcm");

    std::vector<float> samples;
    int rate = 0, channels = 0;
    bool tooLong = false;
    if (gst_element_set_state(play, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
        while (std::chrono::steady_clock::now() < deadline) {
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 200 * GST_MSECOND);
            if (!sample) {
                if (gst_app_sink_is_eos(GST_APP_SINK(sink)))
                    break;
                out.error = busError(play);
                if (!out.error.empty())
                    break;
                continue;
            }
            if (!rate) {
                const GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
                gst_structure_get_int(caps, "rate", &rate);
                gst_structure_get_int(caps, "channels", &channels);
            }
            GstMapInfo map;
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                const auto* from = reinterpret_cast<const float*>(map.data);
                samples.insert(samples.end(), from, from + map.size / sizeof(float));
                gst_buffer_unmap(buffer, &map);
            }
            gst_sample_unref(sample);
            if (channels > 0 && samples.size() / std::size_t(channels) > kMaxFrames) {
                tooLong = true;
                break;
            }
        }
    }
    if (out.error.empty())
        out.error = busError(play);
    gst_element_set_state(play, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(play);

    if (tooLong) {
        out.error = "too long for one buffer";
        return out;
    }
    if (!out.error.empty())
        return out;
    if (rate <= 0 || channels <= 0 || samples.empty()) {
        out.error = "no audio in the file";
        return out;
    }
    AudioFormat format;
    format.commonFormat = AudioCommonFormat::pcmFloat32;
    format.sampleRate = rate;
    format.channelCount = std::uint32_t(channels);
    format.interleaved = false;
    const auto frames = std::uint32_t(samples.size() / std::size_t(channels));
    out.buffer = AudioPcmBuffer::create(format, frames);
    if (!out.buffer) {
        out.error = "too long for one buffer";
        return out;
    }
    out.buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < format.channelCount; ++c) {
        float* into = out.buffer->floatChannelData(c);
        for (std::uint32_t f = 0; f < frames; ++f)
            into[f] = samples[std::size_t(f) * format.channelCount + c];
    }
    return out;
}

} // namespace kovra::platform
