// The tail of the local media server's log for one room: each "participant active" line of that
// room is a viewer that reached the server, which the host may not have heard of yet. The file is
// followed through inotify across rotations (rename or delete: reopened after 0.2 s and read from
// its start), truncation (reopened from the start) and absence (tried every second). Main thread.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

class LanServerJoinWatch : public QObject {
    Q_OBJECT
public:
    struct Join {
        std::string identity;
        std::string participantID;
        bool operator==(const Join&) const = default;
    };

    /// One read takes at most this much; an unterminated tail longer than kMaxPending is dropped;
    /// past kMaxSeen reported ids the set starts again.
    static constexpr std::size_t kMaxRead = 1 << 20;
    static constexpr std::size_t kMaxPending = 262144;
    static constexpr std::size_t kMaxSeen = 4096;

    /// The join a line reports for `room`: "participant active" followed (after any text) by one
    /// JSON object to the end of the line with that "room" and non-empty "participant" and
    /// "participantID"; none for anything else.
    static std::optional<Join> join(const std::string& line, const std::string& room);
    /// The joins of every line of `text` (split at every line break character), in order.
    static std::vector<Join> joins(const std::string& text, const std::string& room);

    /// Follows `path`; `onJoin` runs on the main thread once per newly seen participant id.
    LanServerJoinWatch(std::filesystem::path path, std::string room, std::function<void(const Join&)> onJoin);
    ~LanServerJoinWatch() override;

    /// Starts at the file's present end: lines already in it are never reported.
    void start();
    /// Closes the file; no callback follows. A stopped watch is not started again.
    void stop();
    const std::string& room() const { return room_; }
    /// Whether the file is open now (tests).
    bool isOpen() const { return fd_ >= 0; }

private:
    void open(bool fromEnd);
    void close();
    void reopenSoon(int ms);
    void readNew();
    void onEvents();

    std::filesystem::path path_;
    std::string room_;
    std::function<void(const Join&)> onJoin_;
    int fd_ = -1;
    int notifyFd_ = -1;
    int watch_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer reopen_;
    QTimer poll_; // only where inotify cannot watch the file
    bool reopenFromEnd_ = false;
    std::string pending_;
    std::set<std::string> seen_;
    bool stopped_ = false;
};

} // namespace kovra
