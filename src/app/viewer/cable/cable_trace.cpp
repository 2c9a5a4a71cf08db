#include "app/viewer/cable/cable_trace.h"

#include "platform/paths.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kovra::viewer {

namespace CableTrace {

const char* const kHeader = "frame,capture_ms,arrived_ms,asked_ms,got_ms,handed_ms,committed_ms,scheduled_ms,"
                            "gpu_start_ms,gpu_end_ms,presented_ms,drawable";

std::string mode(int drawables, bool synced, bool linked, bool swept)
{
    return std::string(linked ? "link"
                   : synced   ? "loop"
                              : "immediate")
        + std::to_string(drawables) + (swept ? "-sweep" : "");
}

std::string row(const CableTrace::Frame& f, double base)
{
    std::string out = std::to_string(f.frameId);
    for (const double t : { f.capture, f.arrived, f.asked, f.got, f.handed, f.committed, f.scheduled,
             f.gpuStart, f.gpuEnd, f.presented }) {
        out += ',';
        if (std::isfinite(t) && t > 0) {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%.3f", (t - base) * 1000);
            out += buffer;
        }
    }
    return out + "," + std::to_string(f.drawableID);
}

} // namespace CableTrace

void CableTraceFile::write(std::vector<CableTrace::Frame> frames, const std::string& title)
{
    if (full || frames.empty())
        return;
    if (!stream_) {
        const auto dir = folder.empty() ? platform::Paths::logs() : folder;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const auto stamp
            = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")).toStdString();
        const auto file = dir / ("KovraCableTrace-" + stamp + ".csv");
        // Created here and now, never one that exists already.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            log("frame trace NOT WRITTEN: could not create " + file.string());
            full = true;
            return;
        }
        ::close(fd);
        stream_.emplace(file, std::ios::out | std::ios::trunc);
        if (!*stream_) {
            stream_.reset();
            log("frame trace NOT WRITTEN: could not create " + file.string());
            full = true;
            return;
        }
        path_ = file;
        rows_ = 0;
        base_ = std::min_element(frames.begin(), frames.end(), [](const auto& a, const auto& b) {
            return a.presented < b.presented;
        })->presented;
        *stream_ << title << '\n' << CableTrace::kHeader << '\n';
        stream_->flush();
        if (!*stream_) {
            log("frame trace NOT WRITTEN: the header could not be written");
            full = true;
            close("the file could not be written");
            return;
        }
        log("frame trace: writing " + file.string());
    }
    std::stable_sort(
        frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.presented < b.presented; });
    std::string batch;
    int added = 0;
    for (const auto& f : frames) {
        if (rows_ + added > CableTrace::kMaxRows - 1)
            break;
        batch += CableTrace::row(f, base_) + "\n";
        ++added;
    }
    *stream_ << batch;
    stream_->flush();
    if (!*stream_) {
        full = true;
        close("a write failed: the file could not be written");
        return;
    }
    rows_ += added;
    if (rows_ > CableTrace::kMaxRows - 1) {
        full = true;
        close(std::to_string(rows_) + " rows, the file is full");
    }
}

void CableTraceFile::close(const std::string& reason)
{
    if (!stream_)
        return;
    stream_->close();
    stream_.reset();
    log("frame trace: closed (" + reason + "), " + std::to_string(rows_) + " rows");
}

} // namespace kovra::viewer
