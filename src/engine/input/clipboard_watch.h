#pragma once
// Mirrors a person's copies on the host to the viewers and writes the viewers' pushes onto the
// host's pasteboard. Polls the pasteboard's change counter once a second on the main thread and
// sorts each change: a person's copy (text or PNG handed to the sinks), a program's write or a
// concealed item (only a notice), or the echo of its own write (nothing). A push made before
// the viewer saw the host's latest copy is refused, so the newer copy wins.

#include "engine/input/clipboard_fidelity.h"
#include "parlane/support/serial_queue.h"
#include "platform/pasteboard.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QTimer;

namespace kovra {

struct ClipboardWatchOptions {
    // Whether the latest change followed a person's hands (the activity clock). Empty:
    // every unmarked change counts as a person's copy.
    std::function<bool()> personCopyNow {};
    // Empty: the engine log.
    std::function<void(std::string_view)> log {};
    std::chrono::milliseconds pollInterval { 1000 };
};

class ClipboardWatch {
public:
    using TextSink = std::function<void(const std::string& text)>;
    using ImageSink = std::function<void(const std::string& png)>;
    using NoteSink = std::function<void(bool person, bool concealed, std::int64_t n, bool push)>;
    using PacketSink = std::function<void(const nlohmann::json& message)>;

    using Options = ClipboardWatchOptions;

    static constexpr std::int64_t maxChars = 60'000;
    static constexpr std::int64_t maxImageBytes = 2'000'000;

    // The process's watch over the system pasteboard, made on first use (on the main thread).
    static ClipboardWatch& shared();
    ClipboardWatch(std::shared_ptr<platform::Pasteboard> board, RemoteClipboard& guard, Options options = {});
    // Waits for queued sink calls; call on the main thread.
    ~ClipboardWatch();
    ClipboardWatch(const ClipboardWatch&) = delete;
    ClipboardWatch& operator=(const ClipboardWatch&) = delete;

    // Arms the poll once; later calls do nothing.
    void start();
    // Ends the poll for good (quit: no copy goes out to rooms being left); start() does nothing
    // after it. Any thread.
    void stop();
    // stop() on the process's watch when it was made; nothing otherwise.
    static void stopShared();

    // Sinks are called on the sink queue, in registration order, one call after another.
    void addSink(TextSink sink);
    void addImageSink(ImageSink sink);
    void addNoteSink(NoteSink sink);
    // Adds the three sinks as control messages: "clip" for text, "clip" or "chunk" slices for a
    // PNG, "clipnote" for notices.
    void addPacketSink(PacketSink send);

    // Logs a notice and calls the notice sinks; a person's copy raises the stale-push bar.
    void announce(bool person, bool concealed, std::int64_t n, bool push);
    // Writes a viewer's push on the main thread (a synchronous hop from elsewhere); false when
    // `seen` is below the host's latest person copy. `mark` records what is written as the
    // watch's own (markSelfWritten…), `write` puts it on the board.
    bool writePush(std::optional<std::int64_t> seen, bool concealed, const std::function<void()>& mark,
        const std::function<void(platform::Pasteboard&)>& write);
    void markSelfWritten(std::string text);
    void markSelfWrittenImage(std::string png);
    // After the watch's own write: the next poll does not see it as a change.
    void didSelfWrite();
    // The PNG is the down-sized copy last sent out and the board still holds its original.
    bool isEchoOfOwnResize(const std::string& png);
    // One poll (main thread).
    void tickOnMain();
    // Blocks until every sink call queued so far has run.
    void flushSinks();

    platform::Pasteboard& pasteboard() { return *m_board; }
    // The board's change count as the last poll saw it. Any thread.
    std::int64_t lastChangeCount();
    RemoteClipboard& guard() { return m_guard; }

private:
    bool mirrorImageIfAny(bool person, std::int64_t n);
    std::string concealedDigestOf(const std::string& text) const;
    void logLine(std::string_view line) const;

    std::shared_ptr<platform::Pasteboard> m_board;
    RemoteClipboard& m_guard;
    Options m_options;
    const std::string m_concealSalt;
    parlane::SerialQueue m_sinkQueue { "kovra.clipwatch.sinks" };

    std::mutex m_lock; // guards the fields below up to m_started
    std::int64_t m_lastCount = 0;
    std::vector<TextSink> m_sinks;
    std::vector<ImageSink> m_imageSinks;
    std::vector<NoteSink> m_noteSinks;
    std::optional<std::string> m_selfWritten;
    std::optional<std::string> m_selfWrittenImage;
    std::optional<std::pair<std::string, std::int64_t>> m_lastResize;
    std::int64_t m_lastPersonCopyCount = std::numeric_limits<std::int64_t>::min();
    bool m_started = false;
    bool m_stopped = false;

    // Main thread only (polls and pushes never overlap).
    std::optional<std::string> m_concealedDigest;
    QTimer* m_timer = nullptr;
};

} // namespace kovra
