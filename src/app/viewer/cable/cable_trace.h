// The cable picture's frame trace: one CSV row per presented frame, written in batches into
// "KovraCableTrace-<yyyyMMdd-HHmmss-zzz>.csv" in the app's Logs folder while "cable_display_trace"
// is on; each live stream gets its own file of at most 30,000 rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra::viewer {

namespace CableTrace {

struct Frame {
    uint64_t frameId = 0;
    double capture = 0, arrived = 0, asked = 0, got = 0, handed = 0, committed = 0, scheduled = 0,
           gpuStart = 0, gpuEnd = 0, presented = 0;
    int drawableID = 0;
};

inline constexpr int kMaxRows = 30000;
extern const char* const kHeader;
std::string mode(int drawables, bool synced, bool linked, bool swept);
/// Times as milliseconds after `base` with three decimals; unknown times (not above 0 or not
/// finite) as empty fields.
std::string row(const CableTrace::Frame& frame, double base);
} // namespace CableTrace

/// The open trace file of the current stream, its base time and row count.
class CableTraceFile {
public:
    std::function<void(const std::string&)> log;
    /// The folder files go to (the app's Logs folder by default).
    std::filesystem::path folder;
    /// Writes a batch: opens a file (header `title`) on the first non-empty one; sets full on
    /// any failure or at the row cap.
    void write(std::vector<CableTrace::Frame> frames, const std::string& title);
    void close(const std::string& reason);
    bool full = false;
    bool open() const { return stream_.has_value(); }
    int rows() const { return rows_; }
    std::optional<std::filesystem::path> path() const { return path_; }

private:
    std::optional<std::ofstream> stream_;
    std::optional<std::filesystem::path> path_;
    double base_ = 0;
    int rows_ = 0;
};

} // namespace kovra::viewer
