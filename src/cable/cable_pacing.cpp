#include "cable/cable_pacing.h"

#include "cable/cable_clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace kovra::cable::CablePacing {
namespace {

bool finite(double v)
{
    return std::isfinite(v);
}

std::string format(const char* f, auto... values)
{
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, f, values...);
    return buffer;
}

void p50p95(const std::vector<double>& values, std::optional<double>& p50, std::optional<double>& p95)
{
    if (values.empty())
        return;
    p50 = percentile(values, 0.5);
    p95 = percentile(values, 0.95);
}

} // namespace

std::pair<int, int> Surface::fitted() const
{
    if (pictureW <= 0 || pictureH <= 0 || viewW <= 0 || viewH <= 0)
        return { 0, 0 };
    if (shownW > 0 && shownH > 0)
        return { shownW, shownH };
    const double s = std::min(double(viewW) / pictureW, double(viewH) / pictureH);
    return { int(std::round(pictureW * s)), int(std::round(pictureH * s)) };
}

std::optional<Spacing> spacing(std::vector<double> presented, double fastestHz)
{
    if (!finite(fastestHz) || fastestHz <= 0 || presented.size() < 2
        || !std::all_of(presented.begin(), presented.end(), finite))
        return std::nullopt;
    std::sort(presented.begin(), presented.end());
    Spacing s;
    for (size_t i = 1; i < presented.size(); ++i) {
        const double r = std::round((presented[i] - presented[i - 1]) * fastestHz);
        (r < 1 ? s.same : r < 2 ? s.one : r < 3 ? s.two : r < 4 ? s.three : s.longer) += 1;
    }
    return s;
}

std::optional<int> slot(double drawn, double presented, double fastestHz)
{
    if (!finite(drawn) || drawn <= 0 || !finite(presented) || !finite(fastestHz) || fastestHz <= 0
        || drawn > presented)
        return std::nullopt;
    const int n = int(std::ceil((presented - drawn) * fastestHz - 0.02));
    return n < 2 ? 1 : n;
}

std::optional<Slots> slotCounts(
    const std::vector<std::pair<double, double>>& drawnPresented, double fastestHz)
{
    Slots s;
    for (const auto& [drawn, presented] : drawnPresented)
        if (const auto n = slot(drawn, presented, fastestHz))
            (*n <= 1 ? s.next : *n == 2 ? s.second : *n == 3 ? s.third : s.later) += 1;
    if (s.frames() == 0)
        return std::nullopt;
    return s;
}

Reading reading(const std::vector<Shown>& all, double fastestHz)
{
    Reading r;
    std::vector<Shown> usable;
    for (const auto& f : all)
        if (finite(f.arrived) && finite(f.asked) && finite(f.got) && finite(f.handed) && finite(f.drawn)
            && finite(f.presented) && f.presented > 0)
            usable.push_back(f);
    r.shown = int(usable.size());
    if (usable.empty())
        return r;
    std::vector<double> times;
    for (const auto& f : usable)
        times.push_back(f.presented);
    std::sort(times.begin(), times.end());
    r.spacing = spacing(times, fastestHz);
    if (times.size() >= 2) {
        std::vector<double> gaps;
        for (size_t i = 1; i < times.size(); ++i)
            gaps.push_back((times[i] - times[i - 1]) * 1000);
        p50p95(gaps, r.gapP50Ms, r.gapP95Ms);
    }
    std::vector<double> waits, handovers, draws, toScreen;
    std::vector<std::pair<double, double>> pairs;
    std::set<int> ids;
    for (const auto& f : usable) {
        ids.insert(f.drawableID);
        if (f.asked > 0 && f.got >= f.asked) {
            waits.push_back((f.got - f.asked) * 1000);
            r.arrivedDuringWait += f.asked < f.arrived && f.arrived <= f.got;
        }
        if (f.handed > 0 && f.handed <= f.presented) {
            handovers.push_back((f.presented - f.handed) * 1000);
            if (f.handed <= f.drawn && f.drawn <= f.presented) {
                draws.push_back((f.drawn - f.handed) * 1000);
                toScreen.push_back((f.presented - f.drawn) * 1000);
                pairs.emplace_back(f.drawn, f.presented);
            }
        }
    }
    r.waitTimed = int(waits.size());
    p50p95(waits, r.waitP50Ms, r.waitP95Ms);
    r.handoverTimed = int(handovers.size());
    p50p95(handovers, r.handoverP50Ms, r.handoverP95Ms);
    r.drawTimed = int(draws.size());
    p50p95(draws, r.drawP50Ms, r.drawP95Ms);
    p50p95(toScreen, r.toScreenP50Ms, r.toScreenP95Ms);
    r.afterDraw = slotCounts(pairs, fastestHz);
    r.drawableIDsSeen = int(ids.size());
    return r;
}

std::string line(const Reading& r, const Asks& asks, const Surface& surface)
{
    const std::string missing
        = r.shown == 0 ? "no frame reached the screen" : "no shown frame carried its times";
    auto timedFor
        = [&](int n) { return n == r.shown ? std::string() : format(" (timed for %d of %d)", n, r.shown); };
    std::vector<std::string> pieces;
    if (!r.gapP50Ms || !r.gapP95Ms) {
        pieces.push_back("gaps between shown frames NOT MEASURED (fewer than two frames reached the screen)");
    } else {
        std::string p = format("gaps between shown frames p50 %.2f p95 %.2f ms", *r.gapP50Ms, *r.gapP95Ms);
        if (!r.spacing)
            p += " (refresh count NOT MEASURED: this screen's fastest rate was not read)";
        else
            p += format(
                " (in refreshes of this screen's fastest, %.0f Hz: %d same, %d one, %d two, %d three, "
                "%d longer or paused)",
                surface.fastestHz, r.spacing->same, r.spacing->one, r.spacing->two, r.spacing->three,
                r.spacing->longer);
        pieces.push_back(p);
    }
    if (!r.waitP50Ms || !r.waitP95Ms)
        pieces.push_back("drawable wait NOT MEASURED (" + missing + ")");
    else
        pieces.push_back(
            format("waited for a drawable p50 %.2f p95 %.2f ms, %d of %d shown frames arrived during "
                   "that wait",
                *r.waitP50Ms, *r.waitP95Ms, r.arrivedDuringWait, r.waitTimed));
    if (r.drawP50Ms && r.drawP95Ms && r.toScreenP50Ms && r.toScreenP95Ms) {
        pieces.push_back(format("drawing took p50 %.2f p95 %.2f ms, then p50 %.2f p95 %.2f ms to the screen",
                             *r.drawP50Ms, *r.drawP95Ms, *r.toScreenP50Ms, *r.toScreenP95Ms)
            + timedFor(r.drawTimed));
        if (r.afterDraw)
            pieces.push_back("after drawing, shown on the next refresh " + std::to_string(r.afterDraw->next)
                + ", the second " + std::to_string(r.afterDraw->second) + ", the third "
                + std::to_string(r.afterDraw->third) + ", later " + std::to_string(r.afterDraw->later));
    } else if (r.handoverP50Ms && r.handoverP95Ms) {
        pieces.push_back(
            format("handed over to on screen p50 %.2f p95 %.2f ms (when drawing finished NOT MEASURED)",
                *r.handoverP50Ms, *r.handoverP95Ms)
            + timedFor(r.handoverTimed));
    } else {
        pieces.push_back("time to the screen NOT MEASURED (" + missing + ")");
    }
    pieces.push_back(
        format("%lld asks for a drawable, %lld timed out, %lld with nothing new to draw, %lld not "
               "drawn, longest wait %.0f ms",
            (long long)asks.asked, (long long)asks.timedOut, (long long)asks.nothingNew,
            (long long)asks.notDrawn, asks.longestWaitMs));
    std::string s = std::to_string(surface.drawablesSet) + " drawables set ("
        + (r.shown < 1 ? std::string("none seen") : std::to_string(r.drawableIDsSeen) + " ids seen") + "), "
        + (surface.linked        ? "shown from the screen's display link"
                : surface.synced ? "held for the refresh"
                                 : "shown as drawn")
        + (surface.swept ? ", hand-over swept for the trace" : "") + ", picture "
        + std::to_string(surface.pictureW) + "x" + std::to_string(surface.pictureH) + " ";
    if (surface.windowRead) {
        const auto [w, h] = surface.fitted();
        s += surface.oneToOne() ? "one to one" : "scaled to " + std::to_string(w) + "x" + std::to_string(h);
        s += format(" in a %dx%d view at %.0fx", surface.viewW, surface.viewH, surface.scale);
        if (surface.fullScreen)
            s += ", full screen";
    } else {
        s += "(its window NOT READ)";
    }
    pieces.push_back(s);
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i)
        out += (i ? "; " : "") + pieces[i];
    return out;
}

} // namespace kovra::cable::CablePacing
