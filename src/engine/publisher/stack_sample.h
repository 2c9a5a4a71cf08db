// The main thread's stack, sampled when a leg reports trouble: at most once every 5 minutes, in
// the background, with gdb attached to this process for one backtrace; the report is kept in a
// private folder (0700, ours) under a name created exclusively, and one line says where the main
// thread is stuck. The report parsing and summary are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

class MainStackSample {
public:
    static constexpr double minGap = 300;

    struct Frame {
        int64_t count = 0;
        std::string name;
        std::string image;
        bool operator==(const Frame&) const = default;
    };

    static MainStackSample& shared();

    /// Returns at once; when due, samples in the background and passes one line to `log`.
    void captureIfDue(const std::string& reason, std::function<void(const std::string&)> log);

    /// The main thread's frames of a backtrace report, outermost first (each seen once); each
    /// frame's image is the file mapped at its address in `maps` (the /proc/<pid>/maps text), else
    /// the library gdb names, else "?".
    static std::vector<Frame> mainThreadFrames(const std::string& report, const std::string& maps);
    /// Where the main thread spends its time, for one log line.
    static std::string describeMainThread(const std::vector<Frame>& frames, const std::string& appImage);

    /// The private report folder inside `parent`: created 0700, or reused only when it is a real
    /// folder owned by us with no access for others. None otherwise.
    static std::optional<std::filesystem::path> privateFolder(const std::filesystem::path& parent);
    /// Creates `path` exclusively (never follows or reuses an existing name), 0600; -1 on failure.
    static int createReport(const std::filesystem::path& path);

private:
    std::mutex lock_;
    bool running_ = false;
    std::optional<double> lastAt_;
};

} // namespace kovra
