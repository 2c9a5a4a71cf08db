#include "app/viewer/support/connect_timeline.h"

#include "app/shell/diag_log.h"

namespace kovra::viewer {

ConnectTimeline& ConnectTimeline::shared()
{
    static ConnectTimeline* timeline = new ConnectTimeline; // never destroyed: steps may come late
    return *timeline;
}

std::string ConnectTimeline::line(const std::string& who, const std::string& what, std::int64_t ms)
{
    return "connect: " + (who.empty() ? std::string("(host not known yet)") : who) + " " + what + " (t+"
        + std::to_string(ms) + "ms)";
}

void ConnectTimeline::begin(const std::string& key, const std::string& how)
{
    std::string text;
    {
        std::lock_guard lock(mutex_);
        asks_[key] = Ask { now ? now() : Clock::now(), {} };
        text = line(key, "asked: " + how, 0);
    }
    if (log)
        log(text);
    else
        DiagLog::shared().log(text);
}

std::optional<std::string> ConnectTimeline::note(const std::string& key, const std::string& what, bool last)
{
    std::lock_guard lock(mutex_);
    auto ask = asks_.find(key);
    if (ask == asks_.end()) {
        const auto unknown = asks_.find("");
        if (key.empty() || unknown == asks_.end())
            return std::nullopt;
        ask = asks_.emplace(key, std::move(unknown->second)).first;
        asks_.erase(unknown);
    }
    if (!ask->second.logged.insert(what).second)
        return std::nullopt;
    const auto ms
        = std::chrono::duration_cast<std::chrono::milliseconds>((now ? now() : Clock::now()) - ask->second.start)
              .count();
    if (last)
        asks_.erase(ask);
    return line(key, what, ms);
}

void ConnectTimeline::step(const std::string& key, const std::string& what)
{
    if (const auto text = note(key, what, false))
        log ? log(*text) : DiagLog::shared().log(*text);
}

void ConnectTimeline::finish(const std::string& key, const std::string& what)
{
    if (const auto text = note(key, what, true))
        log ? log(*text) : DiagLog::shared().log(*text);
}

} // namespace kovra::viewer
