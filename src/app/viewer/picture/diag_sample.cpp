#include "app/viewer/picture/diag_sample.h"

#include "app/viewer/support/json_fields.h"

#include <charconv>
#include <cmath>

namespace kovra::viewer {

std::optional<double> DiagSample::number(const std::string& text)
{
    if (text.empty() || text == "–")
        return std::nullopt;
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    if (!std::isfinite(value) || value < 0)
        return std::nullopt;
    return value;
}

DiagSample DiagSample::from(std::int64_t renderedFps, const RxFields& f)
{
    DiagSample s;
    s.renderedFps = renderedFps;
    s.srcFps = number(f.srcFps);
    s.rttMs = number(f.rtt);
    s.jitterMs = number(f.jitterMs);
    s.jbufMs = number(f.jbufMs);
    s.jbufTargetMs = number(f.jbufTargetMs);
    s.decodeMs = number(f.decodeMs);
    s.stallMs = number(f.stallMs);
    if (const auto expected = number(f.packetsExpected))
        s.packetsExpected = json_fields::checkedInt(*expected);
    const auto loss = number(f.loss);
    if (loss && *loss >= 100) {
        s.dark = true;
    } else {
        s.lossPct = loss;
    }
    return s;
}

DiagSampleStore& DiagSampleStore::shared()
{
    static DiagSampleStore store;
    return store;
}

void DiagSampleStore::record(const DiagSample& sample, const std::string& room)
{
    if (room.empty())
        return;
    std::lock_guard guard(lock_);
    byRoom_[room] = sample;
}

std::optional<DiagSample> DiagSampleStore::latest(const std::string& room) const
{
    std::lock_guard guard(lock_);
    const auto it = byRoom_.find(room);
    if (it == byRoom_.end())
        return std::nullopt;
    return it->second;
}

void DiagSampleStore::clear(const std::string& room)
{
    std::lock_guard guard(lock_);
    byRoom_.erase(room);
}

} // namespace kovra::viewer
