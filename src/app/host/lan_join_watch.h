// The tail of the local media server's log for one room: each "participant active" line of that
// room is a viewer that reached the server, which the host may not have heard of yet.
#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kovra {

class LanServerJoinWatch : public QObject {
    Q_OBJECT
public:
    struct Join {
        std::string identity;
        std::string participantID;
        bool operator==(const Join&) const = default;
    };

    /// The join a server log line reports for `room` ("<time> participant active {json}"); none
    /// for any other line, another room, or a line without an identity.
    static std::optional<Join> parseLine(const std::string& line, const std::string& room);

    /// Follows `path` from its present end (a file that shrinks was rotated: it is read from its
    /// start); `onJoin` runs on the main thread once per join line.
    LanServerJoinWatch(std::filesystem::path path, std::string room, std::function<void(const Join&)> onJoin,
        std::chrono::milliseconds poll = std::chrono::milliseconds(250));

    void start();
    void stop();
    const std::string& room() const { return room_; }

private:
    void readNew();

    std::filesystem::path path_;
    std::string room_;
    std::function<void(const Join&)> onJoin_;
    QTimer timer_;
    std::uintmax_t offset_ = 0;
    std::string partial_;
};

} // namespace kovra
