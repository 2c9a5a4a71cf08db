// How kovra-privd runs a tool: found under the fixed PATH, which is the child's only environment
// variable, standard output and error on one pipe read to its end, and a time bound.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kovra::privd {

/// A tool's end: its exit status (127 when it cannot start, 124 when it ran past the bound,
/// 128 + the signal when one ended it) and its combined output as UTF-8 (empty when it is not).
struct ToolResult {
    int status = 0;
    std::string output;
};

struct RunnerSetup {
    std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    std::chrono::milliseconds limit = std::chrono::seconds(120);
    std::chrono::milliseconds grace = std::chrono::seconds(5);
};

ToolResult runTool(
    const RunnerSetup& setup, const std::string& program, const std::vector<std::string>& arguments);

/// Whether `bytes` are valid UTF-8.
bool validUtf8(const std::string& bytes);

} // namespace kovra::privd
