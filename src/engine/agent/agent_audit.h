// The private record of what agents did: one JSON line per answered acting or capture request,
// appended on a writer thread of its own to "agent-actions.jsonl" in the Logs folder. Lines carry
// the verb, harmless arguments, the answer and its time, never typed text or set values, and
// control names only when the person's switch file allows ("auditNames"). At most 500 lines wait;
// more are dropped and counted on the next line. The file is opened append-only without following
// links, kept owner-only through its descriptor, and rotated by rename past 5 MiB.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kovra {

class AgentAudit {
public:
    static constexpr std::size_t kMaxPending = 500;
    static constexpr std::uintmax_t kLimitBytes = 5'242'880;

    /// The app's: the Logs folder's "agent-actions.jsonl", names as the switch file says.
    static AgentAudit& shared();
    /// A log at `file`; `names` tells whether control names may be written (read per record).
    AgentAudit(std::filesystem::path file, std::function<bool()> names);
    /// Writes what waits, then ends the writer.
    ~AgentAudit();

    /// Builds the line now and queues it; returns at once. Any thread.
    void record(const std::string& verb, const nlohmann::json& args, int status, const nlohmann::json& reply);
    /// Blocks until every accepted line was written (or given up).
    void drain();
    /// While held, the writer writes nothing (lines keep waiting): for tests of the bound.
    void holdWriterForTest(bool held);

    /// The line's JSON text for a time and names switch (sorted keys, "/" escaped).
    static std::string line(const std::string& verb, const nlohmann::json& args, int status,
        const nlohmann::json& reply, std::chrono::system_clock::time_point at, bool names);
    /// A value as the log may hold it: texts cut to 120 characters, lists of texts to 8 of 60,
    /// numbers and Booleans as they are, "<list>", "<object>" or "<value>" otherwise.
    static nlohmann::json scalar(const nlohmann::json& value);
    /// A label for an element and where it came from ("title", "description", "identifier",
    /// "none" or "withheld").
    static std::pair<std::string, std::string> safeLabel(const nlohmann::json& element, bool names);
    /// The roles whose names a line may carry (when the switch file's "auditNames" is on).
    static const std::set<std::string>& namedRoles();
    /// Whether a key press may be written: a command key, or Command or Control held.
    static bool loggableKey(std::int64_t code, const std::vector<std::string>& mods);
    /// Appends `text` to `file`, rotating it to "<file>.1" first when it is over `limit`; nothing
    /// is written when the file cannot be kept owner-only (a link, someone else's file).
    static void write(const std::string& text, const std::filesystem::path& file, std::uintmax_t limit);
    /// The first `count` user-perceived characters of UTF-8 `text`.
    static std::string cutCharacters(const std::string& text, std::size_t count);

private:
    void run();

    const std::filesystem::path file_;
    const std::function<bool()> names_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    std::size_t pending_ = 0; // accepted and not yet written
    std::size_t dropped_ = 0; // refused since the last accepted line
    bool held_ = false;
    bool stopping_ = false;
    std::thread writer_;
};

} // namespace kovra
