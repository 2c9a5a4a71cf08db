#include "app/viewer/picture/auto_sharp_driver.h"

#include "app/viewer/picture/diag_sample.h"
#include "app/viewer/picture/link_stat.h"
#include "app/viewer/picture/printf_text.h"
#include "app/viewer/support/json_fields.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace kovra::viewer {

namespace {

constexpr double kNewSessionGap = 120;
constexpr double kLinkStatFresh = 6;

std::string trimmedLine(const std::string& s)
{
    const char* blank = " \t\n\r\v\f";
    const auto first = s.find_first_not_of(blank);
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(blank) - first + 1);
}

std::optional<double> asDouble(const std::optional<std::int64_t>& v)
{
    return v ? std::optional<double>(double(*v)) : std::nullopt;
}

} // namespace

std::string AutoSharpDriver::Finding::toJson() const
{
    return nlohmann::json { { "at", at }, { "rounds", rounds } }.dump();
}

std::optional<AutoSharpDriver::Finding> AutoSharpDriver::Finding::fromJson(const std::string& text)
{
    const auto json = nlohmann::json::parse(text, nullptr, false);
    const auto at = json_fields::numberField(json, "at");
    const auto rounds = json_fields::intFieldIn(json, "rounds", INT32_MIN, INT32_MAX);
    if (!at || !rounds)
        return std::nullopt;
    return Finding { *at, int(*rounds) };
}

AutoSharpDriver::AutoSharpDriver(std::vector<AutoQualityPolicy::Rung> ladderIn)
    : state(ladderIn.empty() ? AutoQualityPolicy::fpsFirst() : ladderIn)
    , ladder(ladderIn.empty() ? AutoQualityPolicy::fpsFirst() : std::move(ladderIn))
{
}

std::optional<AutoQualityPolicy::Decision> AutoSharpDriver::tick(
    const DiagSample& diag, const std::optional<LinkStat>& link, double now, std::optional<int> otherViewers)
{
    using namespace AutoQualityPolicy;
    double duration = 5;
    double gap = 0;
    if (lastFedAt) {
        gap = now - *lastFedAt;
        duration = *lastFedAt < now ? std::min(gap, 10.0) : 5;
    }

    std::optional<Decision> announcement;
    if (lastFedAt && gap > kNewSessionGap) {
        const Rung before
            = state.ladder[std::size_t(std::clamp(state.index, 0, int(state.ladder.size()) - 1))];
        resetToTop(now);
        const Rung after
            = state.ladder[std::size_t(std::clamp(state.index, 0, int(state.ladder.size()) - 1))];
        if (before != after)
            announcement = Decision { Decision::Action::stepUp, before, after, Klass::clean,
                printfText("Telemetry stopped for %.0fs, so this is a new session; returning to %@ and "
                           "re-sending it to "
                           "the host.",
                    gap, after.id),
                false, false };
    }
    if (!state.startedAt)
        state.startedAt = now;
    lastFedAt = now;

    const bool linkFresh = link && now - link->at <= kLinkStatFresh;
    const LinkStat* used
        = linkFresh && (!countedLinkStatAt || *countedLinkStatAt < link->at) ? &*link : nullptr;

    Sample s;
    s.at = now;
    s.duration = duration;
    s.lossPct = diag.lossPct;
    s.packetsExpected = diag.packetsExpected;
    s.stallMs = diag.stallMs;
    s.rttMs = diag.rttMs;
    s.jitterMs = diag.jitterMs;
    s.jbufMs = diag.jbufMs;
    s.decodeMs = diag.decodeMs;
    s.dark = diag.dark;
    s.outage = diag.outage;
    s.renderedFps = double(diag.renderedFps);
    s.sourceFps = diag.srcFps;
    if (used) {
        if (used->encFps)
            s.sourceFps = double(*used->encFps);
        s.hostEncMs = used->encMs;
        s.hostCapFps = asDouble(used->capFps);
        s.hostEncFps = asDouble(used->encFps);
        s.hostLimited = AutoSharp::limitedClass(used->limited);
        s.bweKbps = asDouble(used->bweKbps);
        s.sentKbps = asDouble(used->sentKbps);
    }
    samples.push_back(s);
    if (linkFresh)
        countedLinkStatAt = countedLinkStatAt ? std::max(*countedLinkStatAt, link->at) : link->at;

    // Keep enough history to judge the clean run the next rung up needs.
    const int upIndex = std::max(state.index - 1, 0);
    const auto wait
        = state.waitFor.find(state.ladder[std::size_t(std::min(upIndex, int(state.ladder.size()) - 1))].id);
    const double keep = wait != state.waitFor.end() && wait->second >= 30 ? wait->second + 10 : 40;
    std::erase_if(samples, [&](const Sample& old) { return now - old.at > keep; });

    if (announcement)
        return announcement;

    const Decision decision = decide(state, samples, now);
    if (decision.action == Decision::Action::hold)
        return std::nullopt;
    if (decision.action == Decision::Action::stepDown && !(otherViewers && *otherViewers <= 0))
        return std::nullopt;
    state = applying(decision, state, now);
    return decision;
}

void AutoSharpDriver::resetToTop(std::optional<double> now)
{
    std::optional<Finding> carried;
    if (state.lastIneffectiveAt && state.ineffectiveRounds >= 1)
        carried = Finding { *state.lastIneffectiveAt, state.ineffectiveRounds };
    state = AutoQualityPolicy::State(ladder);
    if (carried)
        restore(*carried, std::nullopt);
    state.startedAt = now;
    samples.clear();
    lastFedAt.reset();
    countedLinkStatAt.reset();
    sessionResets += 1;
}

bool AutoSharpDriver::restore(const Finding& finding, std::optional<double> now)
{
    if (finding.rounds < 1 || finding.rounds > 10)
        return false;
    if (now && finding.at > *now + 60)
        return false;
    if (state.lastIneffectiveAt && !(*state.lastIneffectiveAt < finding.at))
        return false;
    auto candidate = state;
    candidate.ineffectiveRounds = finding.rounds;
    candidate.lastIneffectiveAt = finding.at;
    if (now && *now - finding.at >= candidate.ineffectiveCooldown(*now))
        return false;
    state = candidate;
    return true;
}

std::optional<std::string> AutoSharp::limitedClass(const std::optional<std::string>& limited)
{
    if (!limited)
        return std::nullopt;
    std::string word = trimmedLine(*limited);
    std::transform(
        word.begin(), word.end(), word.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (word == "bandwidth" || word == "bw")
        return "bw";
    if (word == "cpu" || word == "none")
        return word;
    return std::nullopt;
}

std::string AutoSharp::sharedHostNote(std::optional<int> otherViewers)
{
    if (!otherViewers)
        return "autoquality: hold, this host has not said who else is watching";
    return "autoquality: hold, " + std::to_string(*otherViewers + 1) + " viewers share this host";
}

std::string AutoSharp::logLine(const AutoQualityPolicy::Decision& d)
{
    return std::string("autoquality: ") + AutoQualityPolicy::rawValue(d.action) + " " + d.from.id + " -> "
        + d.to.id + " (" + AutoQualityPolicy::rawValue(d.klass) + "): " + d.reason;
}

std::string QualityMigration::openingPick(const std::optional<std::string>& stored,
    const std::optional<std::string>& storedStart, const std::optional<std::string>& parked,
    bool chosenByHand)
{
    const auto isManual
        = [](const std::string& id) { return id == "full" || id == "balanced" || id == "fast"; };
    if (parked && !trimmedLine(*parked).empty())
        return openingPick(parked, storedStart, std::nullopt, chosenByHand);
    const std::string s = stored ? trimmedLine(*stored) : std::string();
    if (s == "autoSharp" || s == "auto")
        return s;
    const std::string start = storedStart ? trimmedLine(*storedStart) : std::string();
    if (s.empty())
        return start == "autoSharp" || start == "auto" || isManual(start) ? start : "autoSharp";
    if (isManual(s)) {
        if (chosenByHand || s != "full")
            return s;
        return start == "full" ? "full" : "autoSharp";
    }
    return "autoSharp";
}

} // namespace kovra::viewer
