// Nudges: short commands another device queues for this Mac at the pairing service, handed over
// inside the replies to "/register" and "/lanhint". Each id runs once and its outcome goes back
// to "/device/nudge/result". Ids taken are kept on disk for 24 hours, so a nudge that restarts the
// app is not run again after the relaunch.
#pragma once

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kovra {

/// The nudge ids already taken, with the wall-clock time each was taken (kept across launches,
/// so wall time), forgotten after 24 hours. Thread-safe.
class TakenNudgeIds {
public:
    static constexpr std::chrono::hours kKeep { 24 };
    explicit TakenNudgeIds(std::filesystem::path file);

    /// True when `id` was not taken yet (it is now, and the file is written); false otherwise.
    bool take(
        const std::string& id, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

private:
    void load();
    void save() const;

    std::filesystem::path file_;
    std::mutex mutex_;
    std::map<std::string, int64_t> taken_; // id → Unix seconds
};

namespace RemoteNudge {

using Handler = std::function<QCoro::Task<std::pair<bool, std::string>>(std::string action)>;

/// The handler the host controller wires (none until then).
void setPerform(Handler handler);
/// Reads "commands" out of a status-200 reply body and runs each new one; returns at once.
void handle(const std::optional<QByteArray>& body);
/// The ids taken in this process and before (the file "nudge-ids-taken.json" in the
/// application-support folder).
TakenNudgeIds& takenIds();

} // namespace RemoteNudge
} // namespace kovra
