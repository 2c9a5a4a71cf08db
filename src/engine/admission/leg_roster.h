// The viewers of every leg of this host in one place: each leg reports its viewers with three
// hooks (poke, send, drop); anyone can ask who watches where, reach the other legs or have the
// leg that holds an identity remove it. The shared roster keeps the presence file up to date.
#pragma once

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kovra {

/// One viewer of one leg.
struct LegViewer {
    std::string id;
    std::string name;
    std::string leg;
    bool operator==(const LegViewer&) const = default;
};

/// Thread-safe; hooks are always called after the lock is released, so they may call back in.
class LegRoster {
public:
    using Poke = std::function<void()>;
    using Send = std::function<void(const QByteArray&)>;
    /// Removes a participant from the leg's room; the Bool says the drop goes ahead even against
    /// the active floor holder. Answers none when done, else why it declined.
    using Drop = std::function<QCoro::Task<std::optional<std::string>>(std::string identity, bool force)>;
    /// Sends `data` to one participant of the leg; resumes once it is out or a short bound passed.
    using Tell = std::function<QCoro::Task<void>(std::string identity, QByteArray data)>;
    using OnChange = std::function<void(const std::vector<LegViewer>&)>;

    struct Entry {
        std::vector<LegViewer> viewers;
        Poke poke;
        Drop drop;
        Send send;
        Tell tell;
    };

    /// The process's roster; its first use starts the presence heartbeat (a file every 2 s).
    static LegRoster& shared();
    /// A roster without heartbeat (tests; the shared one starts it itself).
    LegRoster();
    ~LegRoster();
    LegRoster(const LegRoster&) = delete;
    LegRoster& operator=(const LegRoster&) = delete;

    /// Stores the leg's report; when its list changed, pokes the other legs and tells onChange.
    void update(const void* leg, std::vector<LegViewer> viewers, Poke poke, Send send, Drop drop = {},
        Tell tell = {});
    /// Forgets the leg; when it had viewers, pokes the remaining legs and tells onChange.
    void remove(const void* leg);
    /// Every viewer of every leg, each identity once, sorted by id; maintains the first-seen dates.
    std::vector<LegViewer> everyone();
    /// The viewers of every other leg, each identity once, without `excluding`, sorted by id.
    std::vector<LegViewer> elsewhere(const void* than, const std::set<std::string>& excluding);
    /// Hands `data` to the send hook of every other leg.
    void sendToOthers(const void* leg, const QByteArray& data);
    /// Unix seconds at which the identity was first seen on any leg.
    std::optional<double> firstSeen(const std::string& identity);
    /// The drop hook of another leg whose viewers include `identity`.
    Drop dropper(const std::string& identity, const void* notOn);
    /// Asks the leg that holds `identity` to remove it (forced); "notPresent" when none can. With a
    /// `notice`, the leg first tells the viewer (and waits until it is out) so it learns why, and
    /// the viewer has up to kLeaveLooks × kLeaveLook to leave by itself before it is removed.
    QCoro::Task<std::optional<std::string>> drop(
        std::string identity, std::optional<QByteArray> notice = std::nullopt);
    /// The "evicted" message for a removal by the person at this host: no "message", so the viewer
    /// shows its own wording ("<host> disconnected this session").
    static QByteArray hostDisconnectNotice();
    static constexpr int kLeaveLooks = 30;
    static constexpr double kLeaveLook = 0.1; ///< seconds
    /// Whether any leg lists `identity` among its viewers.
    bool holds(const std::string& identity);
    void setOnChange(OnChange onChange);

    /// "viewer-presence.json" in the application support folder.
    static std::filesystem::path presenceFileURL();
    /// {"viewers":N,"updated_unix":T}.
    static std::string presenceText(std::size_t viewers, long long updatedUnix);
    /// Starts writing the presence file (found now) at once and every `interval` on the roster's own
    /// thread.
    void startHeartbeat(std::chrono::milliseconds interval = std::chrono::milliseconds(2000));

private:
    std::vector<LegViewer> everyoneLocked();
    void writePresenceTo(const std::filesystem::path& file);

    std::mutex lock_;
    std::unordered_map<const void*, Entry> legs_;
    std::unordered_map<std::string, double> since_;
    OnChange onChange_;

    std::mutex beatLock_;
    std::condition_variable beatWake_;
    bool beatStop_ = false;
    std::thread heartbeat_;
};

} // namespace kovra
