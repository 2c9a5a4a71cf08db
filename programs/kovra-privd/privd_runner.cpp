#include "privd_runner.h"

#include "platform/process_runner.h"

namespace kovra::privd {

bool validUtf8(const std::string& bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t extra = 0;
        unsigned int value = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            value = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= bytes.size())
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (next & 0x3F);
        }
        const unsigned int least[] = { 0, 0x80, 0x800, 0x10000 };
        if (value < least[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

ToolResult runTool(
    const RunnerSetup& setup, const std::string& program, const std::vector<std::string>& arguments)
{
    platform::ProcessSpec job { .program = program,
        .arguments = arguments,
        .environment = platform::Environment { { "PATH", setup.path } },
        .workingDirectory = "/",
        .newProcessGroup = true,
        .combineOutput = true,
        .stopGrace = setup.grace };
    platform::ProcessResult result;
    try {
        result = platform::runProcess(job, setup.limit, 16 << 20);
    } catch (const platform::ProcessError& e) {
        std::string reason = e.what();
        if (reason.rfind(program + ": ", 0) == 0)
            reason.erase(0, program.size() + 2);
        return { 127, "cannot exec " + program + ": " + reason };
    }
    ToolResult tool;
    tool.output = validUtf8(result.standardOutput) ? result.standardOutput : std::string();
    if (result.timedOut) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(setup.limit).count();
        tool.status = 124;
        tool.output += "(timed out after " + std::to_string(seconds) + " s)";
    } else if (result.status.exited) {
        tool.status = result.status.code;
    } else {
        tool.status = 128 + result.status.signal;
    }
    return tool;
}

} // namespace kovra::privd
