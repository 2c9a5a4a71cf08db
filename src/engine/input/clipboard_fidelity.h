#pragma once
// Paste-fidelity notes and the remote-clipboard guard.
//
// `PasteFidelity` describes clipboard text without logging it (length, the shape of the first
// characters, a short keyed digest) and keeps the last 40 events for the diagnostics. When both
// ends use the same digest key the same text gives the same digest on both, so one copy can be
// followed across the hops. `RemoteClipboard` guards every read of the pasteboard: content
// that another device offers over a shared clipboard is never read, and slow reads are noted.

#include "platform/main_thread_call.h"
#include "platform/pasteboard.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kovra {

// Thread-safe; the process uses shared(), tests make their own.
class PasteFidelity {
public:
    static PasteFidelity& shared();
    PasteFidelity();

    // Records one event: into the ring (time-stamped) and to the sink, else the engine log.
    void event(std::string_view text);
    // "len=<characters> shape=<shape> h=<digest>", or "len=0 shape=(empty)".
    std::string note(const std::optional<std::string>& text);
    // One symbol per character for the first `limit` ("#" number, "_" space, "a" lower, "A"
    // upper, "." other), then "…+<rest>" when the text is longer.
    static std::string shape(std::string_view text, int limit);
    // The first 3 bytes of HMAC-SHA256 of the text under the key, as hex; "~" in front while
    // the random local key is in use.
    std::string digest(std::string_view text);
    std::vector<std::string> snapshot() const;
    // Makes, adopts and answers a fresh random key as 32 lower-case hex characters.
    std::string mintKeyHex();
    // Adopts a key given as hex (odd tail and bad pairs skipped); fewer than 8 bytes: ignored.
    void adoptKey(std::string_view hex);
    // Where event lines go besides the ring; empty: the engine log.
    void setSink(std::function<void(const std::string&)> sink);

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_ring;
    std::string m_key;
    bool m_keyed = false;
    std::function<void(const std::string&)> m_sink;
};

// Thread-safe; the process uses shared() (over PasteFidelity::shared()).
class RemoteClipboard {
public:
    // The type a shared clipboard from another device adds to its content.
    static constexpr std::string_view markerType = "com.apple.is-remote-clipboard";

    static RemoteClipboard& shared();
    explicit RemoteClipboard(PasteFidelity& notes);

    // The refusal text when the board holds another device's content; reads only the types.
    static std::optional<std::string> refusalReason(platform::Pasteboard& board);
    static bool isRemote(platform::Pasteboard& board) { return refusalReason(board).has_value(); }
    // True when the content must not be read; the refusal is noted once per change.
    bool recordRefusal(platform::Pasteboard& board, std::string_view why);
    // The plain text, read only when it is not another device's; reads of 100 ms or more are
    // noted as suspicious.
    std::optional<std::string> string(platform::Pasteboard& board, std::string_view why);
    // A description of what the board holds now (never its text), ending " change=<count>".
    std::string pasteboardNote(platform::Pasteboard& board);

    PasteFidelity& notes() { return m_notes; }

    // Runs `work` on the Qt main thread and answers its result (a synchronous hop from
    // elsewhere). The main thread must not be waiting for the caller.
    template <typename F> static auto onMain(F&& work) -> decltype(work());

private:
    PasteFidelity& m_notes;
    std::mutex m_lock;
    std::int64_t m_lastLoggedChange = std::numeric_limits<std::int64_t>::min();
};

template <typename F> auto RemoteClipboard::onMain(F&& work) -> decltype(work())
{
    return kovra::platform::callOnMainThread(std::forward<F>(work));
}

} // namespace kovra
