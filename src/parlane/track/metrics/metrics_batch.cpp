#include "parlane/track/metrics/metrics_batch.h"

#include <google/protobuf/unknown_field_set.h>

#include <cmath>

namespace parlane {

namespace {

constexpr uint32_t predefinedMaxValue = zadivur::METRIC_LABEL_PREDEFINED_MAX_VALUE;

struct BatchBuilder {
    zadivur::MetricsBatch batch;
    OrderedStringSet strings;
    const std::optional<std::string>& identity;

    uint32_t indexOf(const std::optional<std::string>& value)
    {
        if (!value)
            return 0;
        return predefinedMaxValue + strings.append(*value).second;
    }

    // One series of one sample, unless the value is absent or (as a float) zero.
    template <typename T>
    void add(zadivur::MetricLabel label, const std::optional<T>& field, double timestampUs,
        const std::optional<std::string>& trackSid, const std::optional<std::string>& rid)
    {
        if (!field)
            return;
        const float value = static_cast<float>(*field);
        if (value == 0.0f)
            return;
        auto* series = batch.add_time_series();
        series->set_label(uint32_t(label));
        auto* sample = series->add_samples();
        // Statistics timestamps are microseconds; a value that does not fit gives 0.
        const double ms = std::trunc(timestampUs / 1000.0);
        sample->set_timestamp_ms(std::isfinite(ms) && std::fabs(ms) < 9.2e18 ? int64_t(ms) : 0);
        sample->set_value(value);
        series->set_participant_identity(indexOf(identity));
        series->set_track_sid(indexOf(trackSid));
        series->set_rid(indexOf(rid));
    }
};

} // namespace

std::pair<bool, uint32_t> OrderedStringSet::append(const std::string& value)
{
    if (auto it = positions_.find(value); it != positions_.end())
        return { false, it->second };
    const auto position = uint32_t(strings_.size());
    strings_.push_back(value);
    positions_.emplace(value, position);
    return { true, position };
}

zadivur::MetricsBatch makeMetricsBatch(
    const TrackStatistics& statistics, const std::optional<std::string>& identity)
{
    BatchBuilder b { {}, {}, identity };
    const std::optional<std::string> none;

    for (const auto& out : statistics.outboundRtpStream) {
        if (!out || out->kind != "video" || !out->qualityLimitationDurations)
            continue;
        const auto& q = *out->qualityLimitationDurations;
        const double ts = out->timestamp();
        b.add(zadivur::CLIENT_VIDEO_PUBLISHER_QUALITY_LIMITATION_DURATION_CPU, q.cpu, ts, none, out->rid);
        b.add(zadivur::CLIENT_VIDEO_PUBLISHER_QUALITY_LIMITATION_DURATION_BANDWIDTH, q.bandwidth, ts, none,
            out->rid);
        b.add(zadivur::CLIENT_VIDEO_PUBLISHER_QUALITY_LIMITATION_DURATION_OTHER, q.other, ts, none, out->rid);
    }
    for (const auto& in : statistics.inboundRtpStream) {
        if (!in)
            continue;
        const double ts = in->timestamp();
        const auto& sid = in->trackIdentifier;
        if (in->kind == "audio") {
            b.add(zadivur::CLIENT_AUDIO_SUBSCRIBER_CONCEALED_SAMPLES, in->concealedSamples, ts, sid, none);
            b.add(zadivur::CLIENT_AUDIO_SUBSCRIBER_CONCEALMENT_EVENTS, in->concealmentEvents, ts, sid, none);
            b.add(zadivur::CLIENT_AUDIO_SUBSCRIBER_SILENT_CONCEALED_SAMPLES, in->silentConcealedSamples, ts,
                sid, none);
        } else if (in->kind == "video") {
            b.add(zadivur::CLIENT_VIDEO_SUBSCRIBER_FREEZE_COUNT, in->freezeCount, ts, sid, none);
            b.add(zadivur::CLIENT_VIDEO_SUBSCRIBER_TOTAL_FREEZE_DURATION, in->totalFreezesDuration, ts, sid,
                none);
            b.add(zadivur::CLIENT_VIDEO_SUBSCRIBER_PAUSE_COUNT, in->pauseCount, ts, sid, none);
            b.add(zadivur::CLIENT_VIDEO_SUBSCRIBER_TOTAL_PAUSES_DURATION, in->totalPausesDuration, ts, sid,
                none);
        }
        b.add(zadivur::CLIENT_SUBSCRIBER_JITTER_BUFFER_DELAY, in->jitterBufferDelay, ts, sid, none);
        b.add(zadivur::CLIENT_SUBSCRIBER_JITTER_BUFFER_EMITTED_COUNT, in->jitterBufferEmittedCount, ts, sid,
            none);
    }
    for (const auto& remote : statistics.remoteOutboundRtpStream)
        if (remote)
            b.add(zadivur::PUBLISHER_RTT, remote->roundTripTime, remote->timestamp(), none, none);
    for (const auto& remote : statistics.remoteInboundRtpStream)
        if (remote)
            b.add(zadivur::SUBSCRIBER_RTT, remote->roundTripTime, remote->timestamp(), none, none);

    for (const auto& s : b.strings.strings())
        b.batch.add_str_data(s);
    return std::move(b.batch);
}

} // namespace parlane
