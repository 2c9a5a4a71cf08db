#include "glass_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace kovra::glass {

std::string describeProgress(const GlassFigures& f)
{
    return std::to_string(f.framesCaptured) + " captured, " + std::to_string(f.publicationsSeen)
        + " publications seen, " + std::to_string(f.subscriptions) + " video subscriptions, "
        + std::to_string(f.subscribeFailures) + " subscribe failures";
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    p = std::clamp(p, 0.0, 1.0);
    // Nearest rank: the smallest value with at least p of the values at or below it.
    const size_t rank = size_t(std::max(1.0, std::ceil(p * double(values.size()))));
    const auto nth = values.begin() + std::ptrdiff_t(std::min(rank, values.size()) - 1);
    std::nth_element(values.begin(), nth, values.end());
    return *nth;
}

std::string stampedPictureLines(const std::string& label, const std::string& source, int read,
    const std::vector<double>& latencies, double seconds, int hostFps)
{
    char line[512];
    const std::string pad(std::max<size_t>(1, 18 - std::min<size_t>(17, label.size())), ' ');
    if (latencies.empty() || seconds <= 0) {
        std::snprintf(line, sizeof line,
            "%s%sNOT READ: none of the %d stamp changes read in the %s in %.1f s matched a stamp the host "
            "painted (no rate, no glass to glass)\n",
            label.c_str(), pad.c_str(), read, source.c_str(), seconds);
        return line;
    }
    const int matched = int(latencies.size());
    std::string out;
    std::snprintf(line, sizeof line,
        "%s%s%.1f fps in the %s (%d pictures the host painted in %.1f s; %d other readings left out; host "
        "draws %d)\n",
        label.c_str(), pad.c_str(), matched / seconds, source.c_str(), matched, seconds,
        std::max(0, read - matched), hostFps);
    out += line;
    const std::string g2g = label == "frame rate" ? "glass to glass" : label + " g2g";
    const std::string pad2(std::max<size_t>(1, 18 - std::min<size_t>(17, g2g.size())), ' ');
    std::snprintf(line, sizeof line,
        "%s%sp50 %.1f ms, p95 %.1f ms (host screen painted -> %s, %d pictures)\n", g2g.c_str(), pad2.c_str(),
        percentile(latencies, 0.5), percentile(latencies, 0.95), source.c_str(), matched);
    out += line;
    return out;
}

} // namespace kovra::glass
