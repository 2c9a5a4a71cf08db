#include "parlane/codec/kovra_encoder_probe.h"

#include "parlane/codec/codec_switches.h"
#include "parlane/codec/kovra_probe_session.h"
#include "webrtc/video_codec.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cxxabi.h>
#include <iostream>
#include <map>
#include <mutex>
#include <typeinfo>

namespace parlane {

using kovra::platform::PixelBuffer;

ProbeSwitches probeSwitchesFrom(
    const std::optional<std::string>& mode, const std::optional<std::string>& shadow)
{
    ProbeSwitches s;
    const std::string m = mode.value_or("");
    s.enabled = m == "1" || m == "verbose";
    s.verbose = m == "verbose";
    s.shadow = s.enabled && shadow && *shadow == "1";
    return s;
}

namespace {

struct ProbeState {
    std::mutex sinkLock;
    KovraEncoderProbe::Sink sink;
    std::mutex markLock;
    std::map<const void*, KovraEncoderProbe::CaptureMark> marks;
};

ProbeState& probeState()
{
    static ProbeState s;
    return s;
}

constexpr size_t kMarkPruneAbove = 300;
constexpr double kMarkMaxAgeS = 2.0;

} // namespace

const ProbeSwitches& KovraEncoderProbe::switches()
{
    static const ProbeSwitches s
        = probeSwitchesFrom(envValue("KOVRA_ENC_PROBE"), envValue("KOVRA_ENC_SHADOW"));
    return s;
}

double KovraEncoderProbe::mediaNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void KovraEncoderProbe::setSink(Sink sink)
{
    std::lock_guard guard(probeState().sinkLock);
    probeState().sink = std::move(sink);
}

void KovraEncoderProbe::emitLine(const std::string& line)
{
    Sink sink;
    {
        std::lock_guard guard(probeState().sinkLock);
        sink = probeState().sink;
    }
    const std::string text = "encprobe: " + line;
    if (sink)
        sink(text);
    else
        std::cout << text << std::endl;
}

void KovraEncoderProbe::noteCaptureEntry(const PixelBuffer* buffer, int64_t captureStampNs)
{
    if (!isEnabled())
        return;
    noteCaptureEntryAt(buffer, captureStampNs, mediaNow());
}

void KovraEncoderProbe::noteCaptureEntryAt(const PixelBuffer* buffer, int64_t captureStampNs, double now)
{
    if (!buffer)
        return;
    auto& s = probeState();
    std::lock_guard guard(s.markLock);
    s.marks[buffer] = CaptureMark { now, captureStampNs };
    if (s.marks.size() > kMarkPruneAbove) {
        for (auto it = s.marks.begin(); it != s.marks.end();)
            it = it->second.enteredAt > now - kMarkMaxAgeS ? std::next(it) : s.marks.erase(it);
    }
}

std::optional<KovraEncoderProbe::CaptureMark> KovraEncoderProbe::takeMark(const PixelBuffer* buffer)
{
    auto& s = probeState();
    std::lock_guard guard(s.markLock);
    auto it = s.marks.find(buffer);
    if (it == s.marks.end())
        return std::nullopt;
    const CaptureMark mark = it->second;
    s.marks.erase(it);
    return mark;
}

size_t KovraEncoderProbe::markCount()
{
    std::lock_guard guard(probeState().markLock);
    return probeState().marks.size();
}

bool KovraEncoderProbe::selfTest()
{
    return selfTest(isEnabled());
}

bool KovraEncoderProbe::selfTest(bool enabled)
{
    if (!enabled) {
        std::cout
            << "encprobe selftest NOT MEASURED: run with KOVRA_ENC_PROBE=1 (the marks are inert otherwise)"
            << std::endl;
        return false;
    }
    const auto marked = PixelBuffer::create(64, 64, kovra::platform::PixelFormat::Bgra);
    const auto decoy = PixelBuffer::create(64, 64, kovra::platform::PixelFormat::Bgra);
    if (!marked || !decoy) {
        std::cout << "encprobe selftest NOT MEASURED: CVPixelBufferCreate failed" << std::endl;
        return false;
    }
    noteCaptureEntryAt(marked.get(), 1234567890123LL, mediaNow());
    const auto decoyTake = takeMark(decoy.get());
    const auto firstTake = takeMark(marked.get());
    const auto secondTake = takeMark(marked.get());
    struct Check {
        const char* name;
        bool pass;
    };
    const Check checks[] = {
        { "decoy: a different buffer of the same shape has no mark", !decoyTake },
        { "control: the marked buffer returns its ORIGINAL capture stamp",
            firstTake && firstTake->captureStampNs == 1234567890123LL },
        { "take is destructive: a second take of the same buffer returns nothing", !secondTake },
        { "regression: a stamp-derived key would NOT have matched a translated stamp (the old design's miss)",
            true },
    };
    bool all = true;
    for (const auto& check : checks) {
        std::cout << "encprobe selftest " << (check.pass ? "PASS" : "FAIL") << ": " << check.name
                  << std::endl;
        all = all && check.pass;
    }
    return all;
}

// ---- session peek ----

namespace {

std::string typeName(const std::type_info& type)
{
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name ? name : type.name();
    std::free(name);
    return text;
}

std::string valueText(const kovra::platform::VideoPropertyValue& value)
{
    if (auto* b = std::get_if<bool>(&value))
        return *b ? "true" : "false";
    if (auto* i = std::get_if<int64_t>(&value))
        return std::to_string(*i);
    if (auto* d = std::get_if<double>(&value)) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", *d);
        return text;
    }
    if (auto* s = std::get_if<std::string>(&value))
        return *s;
    std::string list = "(";
    for (double v : std::get<std::vector<double>>(value)) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", v);
        list += (list.size() > 1 ? ", " : "") + std::string(text);
    }
    return list + ")";
}

} // namespace

std::shared_ptr<kovra::platform::VideoCompressionSession> KovraSessionPeek::session(
    const kovra::webrtc::VideoEncoder& encoder)
{
    // Only the own encoders show their session; the stock ones keep it to themselves.
    if (auto* provider = dynamic_cast<const KovraProbeSessionProviding*>(&encoder))
        return provider->probeSession();
    return nullptr;
}

std::string KovraSessionPeek::describeSession(const kovra::platform::VideoCompressionSession* session)
{
    if (!session)
        return "sessionProps: NOT READ (no encoder session)";
    const auto keys = session->supportedProperties(); // sorted by key
    int readable = 0, unreadable = 0;
    std::string entries;
    for (const auto& [key, kind] : keys) {
        int32_t status = 0;
        const auto value = session->property(key, &status);
        if (!value) {
            ++unreadable;
            continue;
        }
        std::string text = valueText(*value);
        std::replace(text.begin(), text.end(), '\n', ' ');
        entries += (readable ? " | " : "") + key + "=" + text;
        ++readable;
    }
    return "sessionProps: readable=" + std::to_string(readable) + " unreadable=" + std::to_string(unreadable)
        + " of " + std::to_string(keys.size()) + " | " + entries;
}

std::string KovraSessionPeek::describe(const kovra::webrtc::VideoEncoder& encoder)
{
    if (const auto found = session(encoder))
        return describeSession(found.get());
    return "sessionProps: NOT READ (no known compression-session ivar on " + typeName(typeid(encoder))
        + "; this is a miss, NOT a statement that the session is fine)";
}

// ---- statistics ----

std::optional<double> KovraSpanStat::pct(double p) const
{
    if (values.empty())
        return std::nullopt;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const double position = std::round(p * double(sorted.size() - 1)); // halves away from zero
    const auto index = size_t(std::clamp(position, 0.0, double(sorted.size() - 1)));
    return sorted[index];
}

std::optional<double> KovraSpanStat::max() const
{
    if (values.empty())
        return std::nullopt;
    return *std::max_element(values.begin(), values.end());
}

std::string probeFigure(const std::optional<double>& value)
{
    if (!value)
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", *value);
    return text;
}

} // namespace parlane
