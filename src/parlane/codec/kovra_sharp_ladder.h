#pragma once
// Quality rungs of the still-frame sharp session: stepped down when a sharp keyframe overflows its
// byte budget, up when it used little of it.

#include <optional>
#include <string>
#include <vector>

namespace parlane {

namespace KovraSharpLadder {
const std::vector<double>& defaultLadder(); // 0.90, 0.80
int rungAfterSend(
    double sessionQ, int rung, long long bytes, long long budget, const std::vector<double>& ladder);
std::optional<int> rungAfterOverflow(double sessionQ, int rung, const std::vector<double>& ladder);
// 1 to 4 comma-separated values in 0.5...1.0, strictly falling; else nullopt.
std::optional<std::vector<double>> parse(const std::string& text);
} // namespace KovraSharpLadder

} // namespace parlane
