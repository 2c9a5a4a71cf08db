#pragma once
// A clipboard watch over a sim pasteboard whose packets, log lines and paste notes are collected.

#include "engine/input/clipboard_fidelity.h"
#include "engine/input/clipboard_image_fit.h"
#include "engine/input/clipboard_watch.h"
#include "platform/sim/sim_pasteboard.h"

#include <QImage>
#include <QRandomGenerator>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kovra::test {

// A PNG of random pixels (barely compressible: about 3 bytes a pixel).
inline std::string noisyPng(int width, int height, double dpi = 72.0, quint32 seed = 11)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            line[x] = random.generate() | 0xff000000u;
        }
    }
    return *ClipImageFit::encode(image, dpi);
}

struct ClipboardRig {
    PasteFidelity notes;
    RemoteClipboard guard { notes };
    std::shared_ptr<platform::SimPasteboard> board = std::make_shared<platform::SimPasteboard>();
    bool person = true;

    mutable std::mutex mutex;
    std::vector<nlohmann::json> packets;
    std::vector<std::string> logs;
    std::vector<std::string> noteLines;

    std::unique_ptr<ClipboardWatch> watch;

    explicit ClipboardRig(std::chrono::milliseconds pollInterval = std::chrono::milliseconds(1000))
    {
        notes.setSink([this](const std::string& line) {
            std::lock_guard lock(mutex);
            noteLines.push_back(line);
        });
        ClipboardWatch::Options options;
        options.personCopyNow = [this] { return person; };
        options.log = [this](std::string_view line) { addLog(line); };
        options.pollInterval = pollInterval;
        watch = std::make_unique<ClipboardWatch>(board, guard, options);
        watch->addPacketSink([this](const nlohmann::json& message) {
            std::lock_guard lock(mutex);
            packets.push_back(message);
        });
    }

    void addLog(std::string_view line)
    {
        std::lock_guard lock(mutex);
        logs.emplace_back(line);
    }

    // One poll, then waits for the sinks.
    void tick()
    {
        watch->tickOnMain();
        watch->flushSinks();
    }

    std::vector<nlohmann::json> takePackets()
    {
        watch->flushSinks();
        std::lock_guard lock(mutex);
        return std::exchange(packets, {});
    }

    static int countIn(const std::vector<std::string>& lines, const std::string& part)
    {
        return int(std::count_if(lines.begin(), lines.end(),
            [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    int logCount(const std::string& part) const
    {
        std::lock_guard lock(mutex);
        return countIn(logs, part);
    }
    int noteCount(const std::string& part) const
    {
        std::lock_guard lock(mutex);
        return countIn(noteLines, part);
    }
};

} // namespace kovra::test
