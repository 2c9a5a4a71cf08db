// The coding agent's transcripts on this machine (JSON-lines files, one folder per project):
// the recent sessions with a title, and the new complete lines of one session from a byte offset,
// each reduced to a small event. Stateless; only reads.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct ClaudeRelay {
    struct SessionInfo {
        std::string id; // "<project folder>/<file>.jsonl"
        std::string title;
        std::string project;
        double mtime = 0;
        int64_t size = 0;
        bool operator==(const SessionInfo&) const = default;
    };
    struct Tail {
        std::vector<nlohmann::json> events;
        int64_t next = 0;
        int64_t size = 0;
        bool eof = false;
        /// Bytes of one complete line longer than a read that were passed over (0: none), so a
        /// viewer is never held at it.
        int64_t skipped = 0;
    };

    /// $KOVRA_CLAUDE_ROOT when set and not empty, else ~/.claude/projects.
    static std::filesystem::path projectsRoot();
    /// Newest first, at most `limit`; files of 200 bytes or less are skipped among the 3 × limit
    /// newest looked at.
    static std::vector<SessionInfo> listSessions(int limit);
    /// The transcript of an id, or nullopt: exactly two parts of [A-Za-z0-9._-], neither starting
    /// with ".", ending ".jsonl", an existing regular file whose real path (links followed) lies
    /// inside the root's real path.
    static std::optional<std::filesystem::path> resolve(const std::string& id);
    /// Complete lines from `from` (0 when below 1 or past the end), at most `maxBytes` read. A
    /// complete line longer than `maxBytes` is passed over (`skipped`); an unfinished one waits.
    static std::optional<Tail> tail(const std::string& id, int64_t from, int64_t maxBytes);
    static std::optional<std::string> sessionTitle(const std::filesystem::path& file);
    static std::optional<nlohmann::json> parseLine(const nlohmann::json& record);
    static std::string shortProject(const std::string& folder);
};

} // namespace kovra
