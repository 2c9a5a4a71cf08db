#pragma once
// A viewer's clipboard verbs at the host: "clip" (text, or an image small enough for one
// packet), "chunk" (one slice of a larger image) and "pf" (the viewer's digest key for the
// paste-fidelity notes). Payloads are judged by the clipboard rules and written through the
// clipboard watch, which refuses pushes older than the host's latest copy. One per leg; the
// messages of a leg are handled one after another on the caller's thread.

#include "engine/input/clipboard_rules.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kovra {

class ClipboardWatch;
class PasteFidelity;

class ClipboardVerbs {
public:
    using Log = std::function<void(std::string_view)>;

    // `watch` outlives this object; `log` empty: the engine log.
    explicit ClipboardVerbs(ClipboardWatch& watch, Log log = {});
    ~ClipboardVerbs();

    // Runs one decoded control message when its "t" is "clip", "chunk" or "pf" (true), else
    // leaves it (false). `sender` is the identity the server stamped on the packet.
    bool handle(const nlohmann::json& message, std::string_view sender);

    // The "--clip-thread-stress" run: four threads push texts through one fresh ClipboardVerbs
    // for `seconds` while the main loop serves the writes; answers the exit status (0 survived,
    // 3 not measured). It overwrites the clipboard, so it runs only with KOVRA_CLIP_STRESS=vm.
    // Call on the main thread.
    static int clipThreadStressCLI(double seconds, ClipboardWatch& watch);

    // How long after a text push the board is checked for a rewrite.
    static constexpr std::chrono::milliseconds verifyDelay { 400 };

private:
    void clip(const nlohmann::json& message);
    void chunk(const nlohmann::json& message, std::string_view sender);
    void pf(const nlohmann::json& message);
    void writeText(const std::string& text, bool concealed, std::optional<std::int64_t> seen,
        const std::optional<std::string>& hk);
    // Writes a judged image; `parts` and `firstAt` describe a chunked one.
    void writeImage(
        const std::string& png, std::optional<std::int64_t> seen, std::optional<std::int64_t> parts);
    void logLine(std::string_view line) const;

    ClipboardWatch& m_watch;
    Log m_log;
    ClipChunkAssembler m_chunkAssembler;
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> m_chunkFirstAt;
    std::shared_ptr<int> m_alive;
};

} // namespace kovra
