#include "engine/admission/leg_roster.h"

#include "engine/admission/session_admission.h"
#include "parlane/support/task_helpers.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <algorithm>

namespace kovra {

LegRoster& LegRoster::shared()
{
    static LegRoster* roster = [] {
        auto* made = new LegRoster();
        made->startHeartbeat();
        return made;
    }();
    return *roster;
}

LegRoster::LegRoster() = default;

LegRoster::~LegRoster()
{
    {
        std::lock_guard guard(beatLock_);
        beatStop_ = true;
    }
    beatWake_.notify_all();
    if (heartbeat_.joinable())
        heartbeat_.join();
}

void LegRoster::update(
    const void* leg, std::vector<LegViewer> viewers, Poke poke, Send send, Drop drop, Tell tell)
{
    std::vector<Poke> pokes;
    std::vector<LegViewer> all;
    OnChange onChange;
    {
        std::lock_guard guard(lock_);
        auto previous = legs_.find(leg);
        const bool same = previous != legs_.end() && previous->second.viewers == viewers;
        legs_[leg] = Entry { std::move(viewers), std::move(poke), std::move(drop), std::move(send),
            std::move(tell) };
        if (same)
            return;
        for (const auto& [key, entry] : legs_) {
            if (key != leg && entry.poke)
                pokes.push_back(entry.poke);
        }
        all = everyoneLocked();
        onChange = onChange_;
    }
    for (const auto& p : pokes)
        p();
    if (onChange)
        onChange(all);
}

void LegRoster::remove(const void* leg)
{
    std::vector<Poke> pokes;
    std::vector<LegViewer> all;
    OnChange onChange;
    {
        std::lock_guard guard(lock_);
        auto it = legs_.find(leg);
        if (it == legs_.end())
            return;
        const bool hadViewers = !it->second.viewers.empty();
        legs_.erase(it);
        if (!hadViewers)
            return;
        for (const auto& [key, entry] : legs_) {
            if (entry.poke)
                pokes.push_back(entry.poke);
        }
        all = everyoneLocked();
        onChange = onChange_;
    }
    for (const auto& p : pokes)
        p();
    if (onChange)
        onChange(all);
}

std::vector<LegViewer> LegRoster::everyoneLocked()
{
    std::map<std::string, LegViewer> kept;
    for (const auto& [key, entry] : legs_) {
        for (const auto& viewer : entry.viewers)
            kept.emplace(viewer.id, viewer);
    }
    const double now = unixNow();
    for (const auto& [id, viewer] : kept)
        since_.emplace(id, now);
    std::erase_if(since_, [&](const auto& entry) { return !kept.contains(entry.first); });
    std::vector<LegViewer> result;
    result.reserve(kept.size());
    for (auto& [id, viewer] : kept)
        result.push_back(std::move(viewer));
    return result;
}

std::vector<LegViewer> LegRoster::everyone()
{
    std::lock_guard guard(lock_);
    return everyoneLocked();
}

std::vector<LegViewer> LegRoster::elsewhere(const void* than, const std::set<std::string>& excluding)
{
    std::lock_guard guard(lock_);
    std::set<std::string> taken = excluding;
    std::vector<LegViewer> result;
    for (const auto& [key, entry] : legs_) {
        if (key == than)
            continue;
        for (const auto& viewer : entry.viewers) {
            if (taken.insert(viewer.id).second)
                result.push_back(viewer);
        }
    }
    std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return result;
}

void LegRoster::sendToOthers(const void* leg, const QByteArray& data)
{
    std::vector<Send> sends;
    {
        std::lock_guard guard(lock_);
        for (const auto& [key, entry] : legs_) {
            if (key != leg && entry.send)
                sends.push_back(entry.send);
        }
    }
    for (const auto& send : sends)
        send(data);
}

std::optional<double> LegRoster::firstSeen(const std::string& identity)
{
    std::lock_guard guard(lock_);
    auto it = since_.find(identity);
    return it == since_.end() ? std::nullopt : std::optional<double>(it->second);
}

LegRoster::Drop LegRoster::dropper(const std::string& identity, const void* notOn)
{
    std::lock_guard guard(lock_);
    for (const auto& [key, entry] : legs_) {
        if (key == notOn)
            continue;
        const bool holds = std::any_of(
            entry.viewers.begin(), entry.viewers.end(), [&](const LegViewer& v) { return v.id == identity; });
        if (holds)
            return entry.drop;
    }
    return {};
}

QCoro::Task<std::optional<std::string>> LegRoster::drop(
    std::string identity, std::optional<QByteArray> notice)
{
    Drop hook;
    Tell tell;
    {
        std::lock_guard guard(lock_);
        for (const auto& [key, entry] : legs_) {
            const bool holds = std::any_of(entry.viewers.begin(), entry.viewers.end(),
                [&](const LegViewer& v) { return v.id == identity; });
            if (holds) {
                hook = entry.drop;
                tell = entry.tell;
                break;
            }
        }
    }
    if (!hook)
        co_return std::optional<std::string>("notPresent");
    // The notice goes first: a removal that overtakes it leaves the viewer guessing why it ended.
    // Sent is not read: the server's word of the removal reaches the viewer on its signalling
    // line, which can overtake the notice still on its way through the data channels. So a
    // viewer told is given a moment to leave by itself, in its own words; one still here after
    // that is removed.
    if (notice && tell) {
        auto telling = tell(identity, *notice);
        co_await std::move(telling);
        for (int look = 0; look < kLeaveLooks && holds(identity); ++look)
            co_await parlane::taskSleep(kLeaveLook);
        if (!holds(identity))
            co_return std::nullopt;
    }
    co_return co_await hook(identity, true);
}

bool LegRoster::holds(const std::string& identity)
{
    std::lock_guard guard(lock_);
    for (const auto& [key, entry] : legs_)
        if (std::any_of(entry.viewers.begin(), entry.viewers.end(),
                [&](const LegViewer& v) { return v.id == identity; }))
            return true;
    return false;
}

QByteArray LegRoster::hostDisconnectNotice()
{
    return QByteArrayLiteral(R"({"t":"evicted","reason":"disconnectedByHost","by":"host"})");
}

void LegRoster::setOnChange(OnChange onChange)
{
    std::lock_guard guard(lock_);
    onChange_ = std::move(onChange);
}

std::filesystem::path LegRoster::presenceFileURL()
{
    return platform::Paths::applicationSupport() / "viewer-presence.json";
}

std::string LegRoster::presenceText(std::size_t viewers, long long updatedUnix)
{
    return "{\"viewers\":" + std::to_string(viewers) + ",\"updated_unix\":" + std::to_string(updatedUnix)
        + "}";
}

void LegRoster::writePresenceTo(const std::filesystem::path& file)
{
    std::size_t n = 0;
    {
        std::lock_guard guard(lock_);
        n = everyoneLocked().size();
    }
    // A failed write is retried by the next beat.
    platform::writeFileAtomically(file, presenceText(n, static_cast<long long>(unixNow())));
}

void LegRoster::startHeartbeat(std::chrono::milliseconds interval)
{
    std::lock_guard guard(beatLock_);
    if (heartbeat_.joinable())
        return;
    // The file is found here, once: the beat's thread never reads the environment, which another
    // thread may be changing.
    heartbeat_ = std::thread([this, interval, file = presenceFileURL()] {
        std::unique_lock beat(beatLock_);
        while (!beatStop_) {
            beat.unlock();
            writePresenceTo(file);
            beat.lock();
            beatWake_.wait_for(beat, interval, [this] { return beatStop_; });
        }
    });
}

} // namespace kovra
