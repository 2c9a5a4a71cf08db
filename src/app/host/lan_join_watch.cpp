#include "app/host/lan_join_watch.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace kovra {

std::optional<LanServerJoinWatch::Join> LanServerJoinWatch::parseLine(
    const std::string& line, const std::string& room)
{
    static const std::string marker = "participant active ";
    const auto at = line.find(marker);
    if (at == std::string::npos)
        return std::nullopt;
    const auto json = nlohmann::json::parse(line.substr(at + marker.size()), nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto it = json.find(key);
        return it != json.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>())
                                                   : std::nullopt;
    };
    const auto identity = text("participant");
    if (text("room") != room || !identity || identity->empty())
        return std::nullopt;
    return Join { *identity, text("participantID").value_or("") };
}

LanServerJoinWatch::LanServerJoinWatch(std::filesystem::path path, std::string room,
    std::function<void(const Join&)> onJoin, std::chrono::milliseconds poll)
    : path_(std::move(path))
    , room_(std::move(room))
    , onJoin_(std::move(onJoin))
{
    timer_.setInterval(poll);
    connect(&timer_, &QTimer::timeout, this, &LanServerJoinWatch::readNew);
}

void LanServerJoinWatch::start()
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path_, error);
    offset_ = error ? 0 : size; // joins before the watch began are not ours to nudge
    partial_.clear();
    timer_.start();
}

void LanServerJoinWatch::stop()
{
    timer_.stop();
}

void LanServerJoinWatch::readNew()
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path_, error);
    if (error)
        return;
    if (size < offset_) {
        offset_ = 0;
        partial_.clear();
    }
    if (size == offset_)
        return;
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    // At most 1 MiB a poll: a burst of server output is read over a few polls.
    std::string chunk(static_cast<size_t>(std::min<std::uintmax_t>(size - offset_, 1 << 20)), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<size_t>(in.gcount()));
    offset_ += chunk.size();
    partial_ += chunk;
    for (size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
        const std::string line = partial_.substr(0, end);
        partial_.erase(0, end + 1);
        if (const auto join = parseLine(line, room_))
            onJoin_(*join);
    }
    if (partial_.size() > 64 * 1024)
        partial_.clear(); // no line is that long; whatever it was, it is not a join line
}

} // namespace kovra
