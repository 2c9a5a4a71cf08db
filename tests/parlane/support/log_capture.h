// A recording logger installed as the package's shared logger for this test program.
#pragma once

#include "parlane/support/logger.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace parlane::test {

struct CapturedLine {
    LogLevel level;
    std::string type;
    std::string text; // "Type.function message [meta]"
};

/// Records every line at every level. Installed during static initialisation of
/// the test program, before the first log line, so sharedLogger() is this logger.
class LogCapture final : public Logger {
public:
    static LogCapture& instance()
    {
        static LogCapture capture;
        return capture;
    }

    void log(const LogMessage& message, LogLevel level, const LogSource&, const LogOrigin& origin,
        const LogMetaData& metaData) override
    {
        CapturedLine line { level, std::string(unqualifiedTypeName(origin.type)),
            formatLogText(origin, message ? message() : std::string(), metaData) };
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

    std::vector<CapturedLine> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    /// Lines at `level` whose text contains `fragment`.
    std::vector<CapturedLine> matching(LogLevel level, const std::string& fragment) const
    {
        std::vector<CapturedLine> found;
        for (const auto& line : lines()) {
            if (line.level == level && line.text.find(fragment) != std::string::npos)
                found.push_back(line);
        }
        return found;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<CapturedLine> m_lines;
};

inline const bool logCaptureInstalled = [] {
    // Not owned by the shared pointer: the capture lives for the whole program.
    setSettingsLogger(std::shared_ptr<Logger>(&LogCapture::instance(), [](Logger*) {}));
    return true;
}();

} // namespace parlane::test
