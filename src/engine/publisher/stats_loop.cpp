#include "engine/publisher/stats_loop.h"

#include "engine/publisher/codec_negotiation.h"
#include "parlane/support/task_helpers.h"
#include "parlane/types/statistics.h"
#include "parlane/types/track_statistics.h"

#include <cmath>
#include <limits>

namespace kovra {

namespace {

// A reported double as a finite number, else absent.
std::optional<double> finiteStat(const std::optional<double>& value)
{
    if (!value || !std::isfinite(*value))
        return std::nullopt;
    return value;
}

// Truncation toward zero of a finite value inside the 64-bit range; absent otherwise.
std::optional<int64_t> truncatedStat(double value)
{
    if (!std::isfinite(value) || value >= 9.2e18 || value <= -9.2e18)
        return std::nullopt;
    return static_cast<int64_t>(value);
}

std::optional<int64_t> roundedStat(const std::optional<double>& value)
{
    if (!value || !std::isfinite(*value) || std::fabs(*value) >= 9.2e18)
        return std::nullopt;
    return roundHalfAway(*value);
}

double oneDecimal(double value)
{
    return static_cast<double>(roundHalfAway(value * 10.0)) / 10.0;
}

std::string statCount(const std::optional<uint64_t>& value)
{
    return value ? std::to_string(*value) : std::string("-");
}

std::string limitText(parlane::QualityLimitationReason reason)
{
    switch (reason) {
    case parlane::QualityLimitationReason::none:
        return "none";
    case parlane::QualityLimitationReason::cpu:
        return "cpu";
    case parlane::QualityLimitationReason::bandwidth:
        return "bandwidth";
    case parlane::QualityLimitationReason::other:
        return "other";
    }
    return "?";
}

bool startsWithWss(const std::string& url)
{
    return url.rfind("wss", 0) == 0;
}

} // namespace

BweSample StatsReading::sample() const
{
    return BweSample { rttMs, lossFraction, targetBps, limited == "bandwidth" };
}

std::optional<StatsReading> StatsReading::from(const parlane::TrackStatistics& statistics)
{
    if (statistics.outboundRtpStream.empty() || !statistics.outboundRtpStream.front())
        return std::nullopt;
    const auto& out = *statistics.outboundRtpStream.front();
    StatsReading r;
    if (!statistics.remoteInboundRtpStream.empty() && statistics.remoteInboundRtpStream.front()) {
        const auto& remote = *statistics.remoteInboundRtpStream.front();
        if (auto rtt = finiteStat(remote.roundTripTime))
            r.rttMs = *rtt * 1000.0;
        r.lossFraction = finiteStat(remote.fractionLost);
    }
    if (auto target = finiteStat(out.targetBitrate)) {
        if (auto bps = truncatedStat(*target)) {
            r.targetBps = *bps;
            r.targetReported = true;
        }
    }
    if (out.qualityLimitationReason)
        r.limited = limitText(*out.qualityLimitationReason);
    if (out.qualityLimitationDurations) {
        const auto& d = *out.qualityLimitationDurations;
        auto v = [](const std::optional<double>& x) { return x && std::isfinite(*x) ? *x : 0.0; };
        r.durations = std::array<double, 4> { v(d.none), v(d.cpu), v(d.bandwidth), v(d.other) };
    }
    if (!statistics.videoSource.empty() && statistics.videoSource.front())
        r.capFps = finiteStat(statistics.videoSource.front()->framesPerSecond);
    r.encFps = finiteStat(out.framesPerSecond);
    r.width = out.frameWidth;
    r.height = out.frameHeight;
    r.framesEncoded = out.framesEncoded;
    r.totalEncodeTime = finiteStat(out.totalEncodeTime);
    r.bytesSent = out.bytesSent;
    r.nack = out.nackCount;
    r.pli = out.pliCount;
    r.fir = out.firCount;
    r.rtx = out.retransmittedPacketsSent;
    r.encoderImplementation = out.encoderImplementation;
    if (!statistics.codec.empty() && statistics.codec.front()) {
        const auto& codec = *statistics.codec.front();
        r.codecText = codec.mimeType.value_or("?") + " " + codec.sdpFmtpLine.value_or("no-fmtp");
    }
    return r;
}

namespace StatsMessages {

nlohmann::json health(const StatsReading& r, const HealthFacts& facts, std::optional<double> encMs)
{
    nlohmann::json m { { "t", "health" }, { "codec", facts.codec },
        { "budgetMbps", facts.budgetBps / 1'000'000 }, { "limited", r.limited } };
    if (facts.wishedFull && !facts.fallbackEngaged) {
        if (facts.observed) {
            m["chroma"] = facts.observed->first;
            m["depth"] = facts.observed->second;
        }
    } else {
        m["chroma"] = "420";
        m["depth"] = 8;
    }
    if (encMs)
        m["encMs"] = *encMs;
    if (auto fps = roundedStat(r.capFps))
        m["capFps"] = *fps;
    if (auto fps = roundedStat(r.encFps))
        m["encFps"] = *fps;
    if (r.width && r.height && *r.width != 0) {
        m["w"] = *r.width;
        m["h"] = *r.height;
    }
    if (r.targetReported)
        m["targetKbps"] = r.targetBps / 1000;
    if (r.rttMs)
        m["rtt"] = oneDecimal(*r.rttMs);
    if (r.lossFraction)
        m["loss"] = static_cast<double>(roundHalfAway(*r.lossFraction * 1000.0)) / 10.0;
    return m;
}

bool enabled(const Environment& env)
{
    const auto it = env.find("KOVRA_BWE");
    return it == env.end() || it->second != "off";
}

BwePolicy policy(const std::string& url, int64_t budgetBps, const std::string& codec, const Environment& env)
{
    if (startsWithWss(url))
        return BwePolicy::relay(budgetBps);
    const auto fast = env.find("KOVRA_NATIVE_FAST");
    auto p = BwePolicy::lan(budgetBps, (fast == env.end() || fast->second != "0") && codec == "h265");
    const auto floor = env.find("KOVRA_REGIME_FLOOR");
    const bool regimeFloor = floor == env.end() || floor->second != "0";
    p.regimeFloorBps = regimeFloor && codec == "h265" ? std::optional<int64_t>(40'000'000) : std::nullopt;
    return p;
}

std::optional<CongestionCap::LegReport> congestionReport(
    bool capEnabled, bool relay, const CongestionCap::State& state, int audience, PolicyTime now)
{
    const bool capped = capEnabled && relay && state.level > 0;
    if (capped) {
        if (audience > 0 || !CongestionCap::recall(state, now).forgotten)
            return CongestionCap::LegReport::capped(state.level);
        return std::nullopt;
    }
    if (audience > 0)
        return CongestionCap::LegReport::clear();
    return std::nullopt;
}

} // namespace StatsMessages

StatsLoop::StatsLoop(Hooks hooks)
    : h_(std::move(hooks))
{
    if (!h_.clock)
        h_.clock = [] { return PolicyClock::now(); };
    if (!h_.env)
        h_.env = [] { return processEnvironment(); };
    if (!h_.fitTag)
        h_.fitTag = [] { return std::string("native"); };
}

bool StatsLoop::enabled() const
{
    return StatsMessages::enabled(h_.env());
}

BwePolicy StatsLoop::policy() const
{
    return StatsMessages::policy(h_.url(), h_.budget(), h_.healthFacts().codec, h_.env());
}

int64_t StatsLoop::forcedBps() const
{
    std::lock_guard guard(lock_);
    return forcedBps_;
}

CongestionCap::State StatsLoop::congestion() const
{
    std::lock_guard guard(lock_);
    return congestion_;
}

void StatsLoop::resetPipeCounters()
{
    std::lock_guard guard(lock_);
    pipePrevEncodeTime_ = 0;
    pipePrevFrames_ = 0;
}

void StatsLoop::trackDidUpdateStatistics(parlane::Track& track,
    std::shared_ptr<const parlane::TrackStatistics> statistics, parlane::SimulcastStatistics)
{
    if (!statistics || h_.currentTrack() != static_cast<const void*>(&track) || !enabled())
        return;
    if (auto reading = StatsReading::from(*statistics))
        onReading(*reading);
}

void StatsLoop::reportCongestion(int audience)
{
    const auto env = h_.env();
    CongestionCap::State state = congestion();
    h_.congestionReport(StatsMessages::congestionReport(
        CongestionCap::enabled(env), startsWithWss(h_.url()), state, audience, h_.clock()));
}

void StatsLoop::recallCongestion(int viewers)
{
    if (CongestionCap::enabled(h_.env()) && viewers > 0 && startsWithWss(h_.url())) {
        const auto now = h_.clock();
        std::vector<std::string> lines;
        {
            std::lock_guard guard(lock_);
            const auto recalled = CongestionCap::recall(congestion_, now);
            if (recalled.forgotten) {
                lines.push_back("congestion: forgot " + CongestionCap::label(congestion_.level)
                    + ", last measured over " + formatText("%.0f", CongestionCap::memorySeconds) + "s ago");
                congestion_ = recalled.state;
            }
            if (congestion_.level > 0) {
                const auto since = congestion_.lastSampleAt
                    ? static_cast<int64_t>(secondsBetween(*congestion_.lastSampleAt, now))
                    : int64_t(0);
                lines.push_back("congestion: joiner opens under " + CongestionCap::label(congestion_.level)
                    + " (this leg was congested " + std::to_string(since) + "s ago)");
            }
        }
        if (h_.log) {
            for (const auto& line : lines)
                h_.log(line);
        }
    }
    reportCongestion(viewers);
}

void StatsLoop::onReading(const StatsReading& r)
{
    const auto env = h_.env();
    const auto now = h_.clock();
    const auto sample = r.sample();
    const auto bwe = policy();
    const int viewers = h_.viewers();
    const bool relay = startsWithWss(h_.url());

    std::optional<CongestionCap::Change> change;
    int healthy = 0;
    {
        std::lock_guard guard(lock_);
        healthyRun_ = BandwidthFloor::isHealthy(sample, bwe) ? healthyRun_ + 1 : 0;
        healthy = healthyRun_;
        if (CongestionCap::enabled(env) && relay && viewers > 0) {
            auto stepped = CongestionCap::step(congestion_, sample, bwe, now);
            congestion_ = stepped.state;
            change = stepped.change;
        }
    }
    if (change) {
        h_.log("congestion: " + CongestionCap::label(change->from) + " → " + CongestionCap::label(change->to)
            + " (" + change->why + ")");
        reportCongestion(viewers);
    }
    const std::string capText = r.capFps ? formatText("%.0f", *r.capFps) : "?";
    const std::string encText = r.encFps ? formatText("%.0f", *r.encFps) : "?";
    if (h_.tick)
        h_.tick();

    const auto facts = h_.healthFacts();
    std::optional<nlohmann::json> healthMessage;
    std::optional<nlohmann::json> linkMessage;
    std::optional<std::string> pipeLine;
    int64_t forced = 0;
    {
        std::lock_guard guard(lock_);
        forced = forcedBps_;
        // Health, every 2 s.
        if (!healthSentAt_ || secondsBetween(*healthSentAt_, now) >= 2.0) {
            healthSentAt_ = now;
            std::optional<double> encMs;
            if (r.totalEncodeTime && r.framesEncoded) {
                if (healthPrevFrames_ != 0 && *r.framesEncoded > healthPrevFrames_)
                    encMs = oneDecimal((*r.totalEncodeTime - healthPrevEncodeTime_) * 1000.0
                        / double(*r.framesEncoded - healthPrevFrames_));
                healthPrevEncodeTime_ = *r.totalEncodeTime;
                healthPrevFrames_ = *r.framesEncoded;
            }
            healthMessage = StatsMessages::health(r, facts, encMs);
        }
        // Link statistics, every second while watched.
        if (viewers > 0 && (!linkStatSentAt_ || secondsBetween(*linkStatSentAt_, now) >= 1.0)) {
            linkStatSentAt_ = now;
            LinkStatSample s;
            s.leg = h_.legName();
            if (r.limited != "?")
                s.limited = r.limited;
            s.capFps = roundedStat(r.capFps);
            s.encFps = roundedStat(r.encFps);
            if (r.width && r.height && *r.width != 0 && *r.height != 0) {
                s.w = static_cast<int64_t>(std::min<uint64_t>(*r.width, INT64_MAX));
                s.h = static_cast<int64_t>(std::min<uint64_t>(*r.height, INT64_MAX));
            }
            if (r.targetReported)
                s.targetKbps = r.targetBps / 1000;
            if (forcedBps_ > 0)
                s.bweKbps = forcedBps_ / 1000;
            if (r.nack)
                s.nack = static_cast<int64_t>(std::min<uint64_t>(*r.nack, INT64_MAX));
            if (r.pli)
                s.pli = static_cast<int64_t>(std::min<uint64_t>(*r.pli, INT64_MAX));
            if (r.totalEncodeTime && r.framesEncoded) {
                if (linkPrevFrames_ != 0 && *r.framesEncoded > linkPrevFrames_
                    && *r.totalEncodeTime >= linkPrevEncodeTime_)
                    s.encMs = (*r.totalEncodeTime - linkPrevEncodeTime_) * 1000.0
                        / double(*r.framesEncoded - linkPrevFrames_);
                linkPrevEncodeTime_ = *r.totalEncodeTime;
                linkPrevFrames_ = *r.framesEncoded;
            }
            if (r.bytesSent) {
                if (linkPrevBytesAt_ && *r.bytesSent >= linkPrevBytes_) {
                    const double seconds = secondsBetween(*linkPrevBytesAt_, now);
                    if (seconds > 0.5)
                        s.sentKbps
                            = truncatedStat(double(*r.bytesSent - linkPrevBytes_) * 8.0 / 1000.0 / seconds);
                }
                linkPrevBytes_ = *r.bytesSent;
                linkPrevBytesAt_ = now;
            }
            linkMessage = LinkStatMessage::payload(s);
        }
        // The pipe line: on a change of limit, else every 10 s (the hooks' interval).
        if (r.limited != pipeLastReason_ || !pipeLogAt_
            || secondsBetween(*pipeLogAt_, now) >= h_.pipeLogInterval) {
            std::string encodeText = "?";
            if (r.totalEncodeTime && r.framesEncoded && *r.framesEncoded > pipePrevFrames_) {
                encodeText = formatText("%.1f",
                    (*r.totalEncodeTime - pipePrevEncodeTime_) * 1000.0
                        / double(*r.framesEncoded - pipePrevFrames_));
                pipePrevEncodeTime_ = *r.totalEncodeTime;
                pipePrevFrames_ = *r.framesEncoded;
            }
            std::string sentText = "-";
            if (r.bytesSent) {
                if (pipePrevBytesAt_) {
                    const double seconds = secondsBetween(*pipePrevBytesAt_, now);
                    if (*r.bytesSent < pipePrevBytes_)
                        sentText = "reset";
                    else if (seconds > 0.5) {
                        const auto kbps
                            = truncatedStat(double(*r.bytesSent - pipePrevBytes_) * 8.0 / 1000.0 / seconds);
                        sentText = kbps ? std::to_string(*kbps) : "-";
                    }
                }
                pipePrevBytes_ = *r.bytesSent;
                pipePrevBytesAt_ = now;
            }
            const auto d = r.durations.value_or(std::array<double, 4> { 0, 0, 0, 0 });
            std::string note;
            if (r.limited != pipeLastReason_ && !pipeLastReason_.empty())
                note = " REASON CHANGED " + pipeLastReason_ + " -> " + r.limited;
            std::optional<CodecNegotiation::ObservedStream> observed;
            if (facts.observed)
                observed = CodecNegotiation::ObservedStream { facts.observed->first, facts.observed->second };
            pipeLine = "pipe: cap " + capText + "fps -> enc " + encText + "fps @ "
                + std::to_string(r.width.value_or(0)) + "x" + std::to_string(r.height.value_or(0))
                + ", encMs " + encodeText + ", limited=" + r.limited + " ["
                + formatText("none %.1fs / cpu %.1fs / bw %.1fs / other %.1fs", d[0], d[1], d[2], d[3])
                + "], target " + std::to_string(r.targetBps / 1000) + "kbps, sent " + sentText + "kbps, nack "
                + statCount(r.nack) + " pli " + statCount(r.pli) + " fir " + statCount(r.fir) + " rtx "
                + statCount(r.rtx) + ", encoder "
                + CodecNegotiation::encoderLabel(r.encoderImplementation, observed, facts.fallbackEngaged)
                + ", " + r.codecText + note + ", fit=" + h_.fitTag();
            pipeLogAt_ = now;
            pipeLastReason_ = r.limited;
        }
    }
    if (healthMessage)
        h_.send(*healthMessage);
    if (linkMessage)
        h_.send(*linkMessage);
    if (pipeLine)
        h_.log(*pipeLine);

    const auto decision = BandwidthFloor::decide(sample, forced, healthy, bwe);
    if (decision.kind == BweDecision::Kind::hold) {
        bool logNow = false;
        {
            std::lock_guard guard(lock_);
            if (!bweLastLogged_ || secondsBetween(*bweLastLogged_, now) > 60.0) {
                bweLastLogged_ = now;
                logNow = true;
            }
        }
        if (logNow)
            h_.log(formatText("bwe: holding at %lldkbps — %s (target %lldkbps, rtt %s, loss %s)",
                static_cast<long long>(forced / 1000), decision.why.c_str(),
                static_cast<long long>(r.targetBps / 1000),
                r.rttMs ? formatText("%.0fms", *r.rttMs).c_str() : "n/a",
                r.lossFraction ? formatText("%.1f%%", *r.lossFraction * 100.0).c_str() : "n/a"));
        return;
    }
    applyEstimate(decision, bwe);
}

void StatsLoop::applyEstimate(const BweDecision& decision, const BwePolicy& bwe)
{
    const auto request = BandwidthFloor::request(bwe, decision.toBps);
    const int64_t to = request.currentBps;
    {
        std::lock_guard guard(lock_);
        forcedBps_ = to;
    }
    const std::string verb = decision.kind == BweDecision::Kind::raise ? "raise" : "relax";
    auto setEstimate = h_.setEstimate;
    auto log = h_.log;
    if (setEstimate) {
        parlane::spawn(
            [setEstimate, log, request, to, verb](parlane::CancelToken) -> QCoro::Task<void> {
                const bool applied = co_await setEstimate(request.minBps, request.currentBps, request.maxBps);
                if (!applied)
                    log("bwe: " + verb + " to " + std::to_string(to / 1000) + "kbps REFUSED by libwebrtc");
            },
            parlane::CancelToken::create(), parlane::Executor::main());
    }
    h_.log("bwe: " + verb + " → " + std::to_string(to / 1000) + "kbps (" + decision.why + ")");
}

QCoro::Task<void> StatsLoop::openBandwidthEstimate()
{
    if (!enabled()) {
        h_.log("bwe: disabled by KOVRA_BWE=off");
        co_return;
    }
    const auto bwe = policy();
    // A screen budget under the opening rate opens at the budget: the sender refuses a rate above
    // its ceiling, which used to leave the estimate unforced for the whole publish.
    const auto request = BandwidthFloor::request(bwe, bwe.openingBps);
    bool applied = false;
    if (h_.setEstimate)
        applied = co_await h_.setEstimate(request.minBps, request.currentBps, request.maxBps);
    {
        std::lock_guard guard(lock_);
        forcedBps_ = applied ? request.currentBps : 0;
        healthyRun_ = 0;
    }
    if (applied)
        h_.log("bwe: opened at " + std::to_string(request.currentBps / 1'000'000) + "Mbps (floor "
            + (request.minBps ? std::to_string(*request.minBps / 1'000'000) + "Mbps" : std::string("none"))
            + ", ceiling " + std::to_string(request.maxBps / 1'000'000) + "Mbps)");
    else
        h_.log(std::string("bwe: opening NOT applied — ")
            + (h_.hasPublisherTransport && h_.hasPublisherTransport() ? "libwebrtc refused the parameters"
                                                                      : "no publisher transport yet"));
}

} // namespace kovra
