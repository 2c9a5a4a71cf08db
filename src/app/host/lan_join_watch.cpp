#include "app/host/lan_join_watch.h"

#include <QString>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra {

std::optional<LanServerJoinWatch::Join> LanServerJoinWatch::join(
    const std::string& line, const std::string& room)
{
    static const std::string phrase = "participant active";
    const auto at = line.find(phrase);
    if (at == std::string::npos)
        return std::nullopt;
    const auto brace = line.find('{', at + phrase.size());
    if (brace == std::string::npos)
        return std::nullopt;
    const auto json = nlohmann::json::parse(line.substr(brace), nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    const auto text = [&](const char* key) -> std::string {
        const auto it = json.find(key);
        return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto roomIt = json.find("room");
    if (roomIt == json.end() || !roomIt->is_string() || roomIt->get<std::string>() != room)
        return std::nullopt;
    Join out { text("participant"), text("participantID") };
    if (out.identity.empty() || out.participantID.empty())
        return std::nullopt;
    return out;
}

std::vector<LanServerJoinWatch::Join> LanServerJoinWatch::joins(
    const std::string& text, const std::string& room)
{
    std::vector<Join> out;
    std::size_t start = 0;
    auto take = [&](std::size_t end, std::size_t breakLength) {
        if (end > start)
            if (auto j = join(text.substr(start, end - start), room))
                out.push_back(std::move(*j));
        start = end + breakLength;
    };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r')
            length = 1;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
            length = 2; // U+0085
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80
            && (static_cast<unsigned char>(text[i + 2]) == 0xA8
                || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            length = 3; // U+2028, U+2029
        if (length) {
            take(i, length);
            i += length;
        } else {
            ++i;
        }
    }
    take(text.size(), 0);
    return out;
}

LanServerJoinWatch::LanServerJoinWatch(
    std::filesystem::path path, std::string room, std::function<void(const Join&)> onJoin)
    : path_(std::move(path))
    , room_(std::move(room))
    , onJoin_(std::move(onJoin))
{
    reopen_.setSingleShot(true);
    connect(&reopen_, &QTimer::timeout, this, [this] { open(reopenFromEnd_); });
    poll_.setInterval(1000);
    connect(&poll_, &QTimer::timeout, this, [this] {
        // Without change notices: a file replaced under its name is opened afresh, else read on.
        struct stat now {
        }, held {};
        if (fd_ >= 0 && ::fstat(fd_, &held) == 0
            && (::stat(path_.c_str(), &now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev)) {
            close();
            reopenFromEnd_ = false;
            reopenSoon(200);
            return;
        }
        readNew();
    });
}

LanServerJoinWatch::~LanServerJoinWatch()
{
    stopped_ = true;
    close();
}

void LanServerJoinWatch::start()
{
    open(true);
}

void LanServerJoinWatch::stop()
{
    stopped_ = true;
    close();
}

void LanServerJoinWatch::close()
{
    reopen_.stop();
    poll_.stop();
    if (notifier_) {
        // Possibly inside the notifier's own signal: it goes once the loop is back.
        notifier_->setEnabled(false);
        notifier_.release()->deleteLater();
    }
    if (notifyFd_ >= 0)
        ::close(notifyFd_);
    notifyFd_ = -1;
    watch_ = -1;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void LanServerJoinWatch::reopenSoon(int ms)
{
    reopen_.start(ms);
}

void LanServerJoinWatch::open(bool fromEnd)
{
    if (stopped_)
        return;
    close();
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        // Not there yet (or not now): tried again every second. A watch started before the file
        // existed reads it from its start once it appears.
        reopenFromEnd_ = false;
        reopenSoon(1000);
        return;
    }
    if (fromEnd)
        (void)::lseek(fd_, 0, SEEK_END);
    pending_.clear();
    notifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notifyFd_ >= 0)
        watch_ = ::inotify_add_watch(
            notifyFd_, path_.c_str(), IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB);
    if (watch_ < 0) {
        // No change notices here: the file is looked at every second instead.
        if (notifyFd_ >= 0)
            ::close(notifyFd_);
        notifyFd_ = -1;
    } else {
        notifier_ = std::make_unique<QSocketNotifier>(notifyFd_, QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { onEvents(); });
    }
    if (notifyFd_ < 0)
        poll_.start();
    readNew();
}

void LanServerJoinWatch::onEvents()
{
    alignas(inotify_event) char buffer[4096];
    bool gone = false;
    for (;;) {
        const ssize_t n = ::read(notifyFd_, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
                gone = true;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    if (gone) {
        // Rotated: what is left of the old file is read, then the new one from its start.
        readNew();
        close();
        reopenFromEnd_ = false;
        reopenSoon(200);
        return;
    }
    readNew();
}

void LanServerJoinWatch::readNew()
{
    if (fd_ < 0 || stopped_)
        return;
    std::string chunk(kMaxRead, '\0');
    ssize_t got = ::read(fd_, chunk.data(), chunk.size());
    if (got <= 0) {
        // Nothing new: a file now shorter than where we are was truncated, read it from its start.
        struct stat st { };
        const off_t offset = ::lseek(fd_, 0, SEEK_CUR);
        if (::stat(path_.c_str(), &st) == 0 && offset >= 0 && st.st_size < offset)
            open(false);
        return;
    }
    chunk.resize(std::size_t(got));
    pending_ += chunk;
    const auto lastBreak = pending_.rfind('\n');
    if (lastBreak == std::string::npos) {
        if (pending_.size() > kMaxPending)
            pending_.clear(); // no line is that long; whatever it was, it is not a join line
    } else {
        const std::string complete = pending_.substr(0, lastBreak + 1);
        pending_.erase(0, lastBreak + 1);
        if (pending_.size() > kMaxPending)
            pending_.clear();
        const QString decoded = QString::fromUtf8(complete.data(), qsizetype(complete.size()));
        for (const Join& j : joins(decoded.toStdString(), room_)) {
            if (!seen_.insert(j.participantID).second)
                continue;
            if (seen_.size() > kMaxSeen)
                seen_ = { j.participantID };
            // Delivered from the loop, so the owner may stop or replace the watch in its callback.
            QTimer::singleShot(0, this, [this, j] {
                if (!stopped_)
                    onJoin_(j);
            });
        }
    }
    if (std::size_t(got) == kMaxRead)
        QTimer::singleShot(0, this, [this] { readNew(); });
}

} // namespace kovra
