// The clipboard between this computer and the host of one session window: pushes of the local
// clipboard (text or a PNG, in chunks when large), the paste rule before a paste chord, holding a
// push while no transport exists, and taking the host's copies unless the person copied here in
// the last 10 seconds. Every decision is one line of the paste trail. Main thread.
#pragma once

#include "app/viewer/input/clip_push.h"
#include "platform/pasteboard.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

class QTimer;

namespace kovra {
class PasteFidelity;
class RemoteClipboard;
} // namespace kovra

namespace kovra::viewer::web {

class ClipboardBridge {
public:
    enum class SmartPaste { pushed, remoteIsNewer, refused };
    /// Where a pasteboard change came from, when a dictation tool made it.
    enum class EchoOrigin { none, pushedText, savedPutBack };

    struct Ports {
        std::shared_ptr<platform::Pasteboard> board; ///< default: the system pasteboard
        PasteFidelity* notes = nullptr; ///< default: the shared paste trail
        std::function<double()> now; ///< seconds since 1970 (default: the system clock)
        std::function<bool()> sharingOn; ///< default: "shared_clipboard", on when absent
        std::function<std::vector<double>()> localIdles; ///< idle seconds of this computer's input
        std::function<bool()> personCopyNow; ///< a key press or click here in the last 3 s
        /// Fits a large PNG under a byte cap: (png, width, height), none when it cannot.
        std::function<std::optional<std::tuple<std::string, int, int>>(const std::string&, std::int64_t)>
            fitImage;
        std::function<void(std::function<void()>, double seconds)> after; ///< default: a Qt single shot
    };

    ClipboardBridge();
    explicit ClipboardBridge(Ports ports);
    ~ClipboardBridge();
    ClipboardBridge(const ClipboardBridge&) = delete;
    ClipboardBridge& operator=(const ClipboardBridge&) = delete;

    /// The web seat's transport: hands a control message to the page; false when it could not.
    std::function<bool(const std::string& json)> webSend;
    /// The native seat's transport; when set it is used instead of the page.
    std::function<bool(const std::string& json)> nativeSend;
    /// Told whenever `notice` changes.
    std::function<void(const std::optional<std::string>&)> onNotice;

    bool sendClipboard(bool quiet, bool force);
    SmartPaste smartPaste();
    void applyRemoteText(const std::string& text);
    void applyRemoteImage(const std::optional<std::string>& base64);
    void noteRemoteCopy(bool person, bool concealed, std::optional<std::int64_t> n, bool snap, bool push);
    /// Resends a held push when due (every 0.5 s, and when a transport comes up).
    void flushPending();
    /// A transport came up: a held push goes now rather than at its next resend.
    void transportUp();
    /// Reads the pasteboard when it changed (every second, and before the paste rule).
    void pollPasteboard();
    /// Starts the two repeating main-loop timers: the poll every 1 s, the resend every 0.5 s.
    void startTimers();

    const std::optional<std::string>& notice() const { return notice_; }
    bool imagePushRefused() const { return imagePushRefused_; }
    /// The local text for a refused paste push, cut to 60,000 characters; none without text.
    std::optional<std::string> pasteFallbackText();

    /// The fingerprint of a concealed text: SHA-256 of this run's salt and the text, as hex.
    static std::string secretDigest(const std::string& text);
    /// The text cut to its first 60,000 characters, never splitting one.
    static std::string cutForPush(const std::string& text);

private:
    bool deliver(const std::string& json);
    void flash(const std::string& text);
    void event(const std::string& line);
    bool sendImage(const std::string& png, bool chunked, bool quiet, bool force);
    std::optional<std::string> pasteboardPNG();
    void noteEcho(EchoOrigin origin, const std::optional<std::string>& text);
    double now() const { return ports_.now(); }

    Ports ports_;
    std::optional<std::string> notice_;
    std::uint64_t noticeGeneration_ = 0;
    std::optional<std::string> remoteHas_;
    std::optional<std::string> remoteHasImageID_;
    ClipInFlight inFlight_;
    bool imagePushRefused_ = false;
    ClipPushQueue queue_;
    std::int64_t pbCount_ = 0;
    std::int64_t ourWriteCount_ = -1;
    std::optional<double> lastLocalCopyAt_;
    std::optional<double> remoteCopyAt_;
    bool hostSendsNotices_ = false;
    std::optional<std::int64_t> seenHostCount_;
    std::optional<std::string> textBeforeLast_;
    std::optional<double> lastChangeAt_;
    std::optional<double> copyAtBeforeLast_;
    std::optional<std::string> concealedDigest_;
    std::optional<std::string> lastPushText_;
    std::optional<double> lastPushAt_;
    std::optional<std::string> prePushText_;
    std::optional<std::string> lastSeenText_;
    std::vector<std::unique_ptr<QTimer>> timers_;
    std::unique_ptr<RemoteClipboard> remote_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace kovra::viewer::web
