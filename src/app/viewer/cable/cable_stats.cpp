#include "app/viewer/cable/cable_stats.h"

#include "app/viewer/cable/cable_trace.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kovra::viewer::cablestats {
namespace {

std::string format(const char* f, auto... values)
{
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, f, values...);
    return buffer;
}

} // namespace

double pct(std::vector<double> values, double p)
{
    if (values.empty())
        return std::numeric_limits<double>::quiet_NaN();
    std::sort(values.begin(), values.end());
    const size_t i = std::min(values.size() - 1, size_t(std::floor(p * double(values.size()))));
    return values[i];
}

Result measure(const Window& w)
{
    std::vector<double> received, onscreen;
    double bytes = 0;
    for (const auto& t : w.timings) {
        received.push_back((t.recvDone + w.offset - t.captureTime) * 1000);
        bytes += double(t.bytes);
    }
    for (const auto& s : w.samples)
        onscreen.push_back((s.presented + w.offset - s.captureTime) * 1000);
    const double seconds = w.seconds > 0 ? w.seconds : 1;
    nlohmann::json r = nlohmann::json::object();
    r["seconds"] = w.seconds;
    r["frames"] = w.timings.size();
    r["fps"] = double(w.timings.size()) / seconds;
    r["received_p50_ms"] = pct(received, 0.5);
    r["received_p95_ms"] = pct(received, 0.95);
    r["onscreen_frames"] = w.samples.size();
    r["onscreen_fps"] = double(w.samples.size()) / seconds;
    r["onscreen_p50_ms"] = pct(onscreen, 0.5);
    r["onscreen_p95_ms"] = pct(onscreen, 0.95);
    r["skipped"] = w.skipped;
    r["megabytes_per_second"] = bytes / 1e6 / seconds;
    r["hash_checks"] = w.hashChecks;
    r["hash_mismatches"] = w.hashMismatches;
    r["resyncs"] = w.resyncs;
    r["width"] = int(w.size.first);
    r["height"] = int(w.size.second);

    std::vector<cable::CablePacing::Shown> shown;
    for (const auto& s : w.samples)
        shown.push_back({ s.recvDone, s.asked, s.got, s.handed, s.drawn, s.presented, s.drawableID });
    const auto pace = cable::CablePacing::reading(shown, w.surface.fastestHz);
    if (pace.afterDraw) {
        r["after_draw_next"] = pace.afterDraw->next;
        r["after_draw_second"] = pace.afterDraw->second;
        r["after_draw_third"] = pace.afterDraw->third;
        r["after_draw_later"] = pace.afterDraw->later;
    }
    if (pace.spacing) {
        r["spacing_same"] = pace.spacing->same;
        r["spacing_one"] = pace.spacing->one;
        r["spacing_two"] = pace.spacing->two;
        r["spacing_three"] = pace.spacing->three;
        r["spacing_longer"] = pace.spacing->longer;
        r["screen_fastest_hz"] = w.surface.fastestHz;
    }
    const std::pair<const char*, const std::optional<double>*> optional[] = {
        { "gap_p50_ms", &pace.gapP50Ms },
        { "gap_p95_ms", &pace.gapP95Ms },
        { "drawable_wait_p50_ms", &pace.waitP50Ms },
        { "drawable_wait_p95_ms", &pace.waitP95Ms },
        { "draw_p50_ms", &pace.drawP50Ms },
        { "draw_p95_ms", &pace.drawP95Ms },
        { "drawn_to_screen_p50_ms", &pace.toScreenP50Ms },
        { "drawn_to_screen_p95_ms", &pace.toScreenP95Ms },
        { "handover_p50_ms", &pace.handoverP50Ms },
        { "handover_p95_ms", &pace.handoverP95Ms },
    };
    for (const auto& [key, value] : optional)
        if (*value)
            r[key] = **value;
    r["arrived_during_wait"] = pace.arrivedDuringWait;
    r["drawables_set"] = w.surface.drawablesSet;
    r["drawable_ids_seen"] = pace.drawableIDsSeen;
    r["display_sync"] = w.surface.synced;
    r["display_link"] = w.surface.linked;
    r["display_link_latency"] = w.linkLatency;
    r["drawable_asks"] = w.asks.asked;
    r["drawable_timeouts"] = w.asks.timedOut;
    r["drawable_nothing_new"] = w.asks.nothingNew;
    r["drawable_not_drawn"] = w.asks.notDrawn;
    r["drawable_longest_wait_ms"] = w.asks.longestWaitMs;
    r["wait_timed"] = pace.waitTimed;
    r["draw_timed"] = pace.drawTimed;
    r["window_read"] = w.surface.windowRead;
    if (w.surface.windowRead) {
        r["view_width"] = w.surface.viewW;
        r["view_height"] = w.surface.viewH;
        r["full_screen"] = w.surface.fullScreen;
    }

    std::string line = format(
        "%.0f s: %.1f frames/s received (%.1f shown), display-to-here p50 %.2f p95 %.2f ms, ", w.seconds,
        r["fps"].get<double>(), r["onscreen_fps"].get<double>(), pct(received, 0.5), pct(received, 0.95));
    line += onscreen.empty()
        ? "display-to-screen NOT MEASURED (this window is not on screen)"
        : format("display-to-screen p50 %.2f p95 %.2f ms", pct(onscreen, 0.5), pct(onscreen, 0.95));
    line += format(", %.0f MB/s, %llu passed over, pixel checks %llu (%llu wrong)", bytes / 1e6 / seconds,
        (unsigned long long)w.skipped, (unsigned long long)w.hashChecks,
        (unsigned long long)w.hashMismatches);
    line += "; " + cable::CablePacing::line(pace, w.asks, w.surface);
    return { std::move(r), std::move(line) };
}

Undrawn undrawn(int before, bool windowVisible, size_t frames, size_t onscreen)
{
    Undrawn u;
    u.count = windowVisible && frames >= 30 && onscreen == 0 ? before + 1 : 0;
    u.giveUp = u.count >= 2;
    return u;
}

std::string traceTitle(std::pair<double, double> size, const cable::CablePacing::Surface& s)
{
    const QString version = QCoreApplication::applicationVersion();
    std::string out = "# Kovra cable frame trace, build "
        + (version.isEmpty() ? std::string("?") : version.toStdString()) + ", mode "
        + CableTrace::mode(s.drawablesSet, s.synced, s.linked, s.swept) + ", picture "
        + std::to_string(int(size.first)) + "x" + std::to_string(int(size.second)) + ", ";
    if (!s.windowRead)
        return out + "window NOT READ";
    const auto [fw, fh] = s.fitted();
    return out + "view " + std::to_string(s.viewW) + "x" + std::to_string(s.viewH) + " shown "
        + std::to_string(fw) + "x" + std::to_string(fh) + " one_to_one " + (s.oneToOne() ? "true" : "false")
        + " full_screen " + (s.fullScreen ? "true" : "false") + " fastest_hz "
        + std::to_string(int(s.fastestHz));
}

} // namespace kovra::viewer::cablestats
