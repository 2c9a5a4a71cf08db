#include "glass_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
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

double residentMb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0; // kB
    }
    return 0;
}

} // namespace kovra::glass
