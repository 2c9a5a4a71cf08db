// The web seat: a Chromium web view that shows a session through its viewer page. The page talks
// back through named messages ("kovraAuth" …) that reach the page sinks; what the page cannot see
// of the person's input (Command chords, text without a key event, scrolling) goes to the host
// through the page's `kovraInject`. Only the seat's own origin may ever be shown in the main frame
// or speak for the seat. Main thread.
#pragma once

#include "app/viewer/control/control_timers.h"
#include "app/viewer/session/host_back_rules.h"
#include "app/viewer/web/auto_quality_controller.h"
#include "app/viewer/web/clipboard_bridge.h"
#include "app/viewer/web/page_sinks.h"
#include "app/viewer/web/page_trouble.h"
#include "app/viewer/web/scroll_bursts.h"
#include "app/viewer/web/seat_rules.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWebChannel;

class QWebEngineLoadingInfo;

namespace kovra::ui::web {

/// Sets the Chromium switches a web seat needs before the first web view exists: host candidates
/// on loopback (no mDNS names), software drawing where GL is drawn in software, and no sandbox
/// only when the process runs as root.
void prepareWebEngine();
/// Whether GL here is drawn in software: `alwaysSoftware` (LIBGL_ALWAYS_SOFTWARE) asks for it, or
/// `driFolder` holds no render node (Xvfb, a virtual machine without a GPU).
bool glDrawsInSoftware(const std::filesystem::path& driFolder, const char* alwaysSoftware);

/// The object the page's relay calls over the web channel (one per seat).
class WebSeatPost : public QObject {
    Q_OBJECT
public:
    std::function<void(const QString& name, const QString& body, bool isText)> onPost;
    Q_INVOKABLE void post(const QString& name, const QString& body, bool isText)
    {
        if (onPost)
            onPost(name, body, isText);
    }
};

class KeyForwardingWebView : public QWebEngineView {
    Q_OBJECT
public:
    using SmartPaste = viewer::web::ClipboardBridge::SmartPaste;

    /// The hooks a seat is given; all optional.
    struct Hooks {
        /// The clipboard bridge's paste rule (absent: the chord goes as keys).
        std::function<SmartPaste()> pasteWillSend;
        std::function<bool()> imagePushWasRefused;
        /// Local text to send when a paste push was refused (already cut).
        std::function<std::optional<std::string>()> pasteFallbackText;
        /// The key capture absorbs this computer's chords (default: the system key tap's level).
        std::function<bool()> absorbing;
        /// The key tap follows the newly focused seat (default: the app's system key tap).
        std::function<void()> syncKeyTap;
        /// Renews the web console session (recovery); its result is not used.
        std::function<QCoro::Task<bool>()> consoleMint;
        std::function<void(const std::string&)> log; ///< diagnostics ring and engine log
        std::function<void(const std::string&)> pasteEvent; ///< the paste trail
        /// Whether this seat counts as focused (default: the app is active and the window is active).
        std::function<bool()> focused;
        /// Walks the connect ladder again for the session's host, as its first open did (`person`:
        /// the person asked); the page URL of the leg that answered, none when none did (absent:
        /// a fresh join loads the same page again).
        std::function<QCoro::Task<std::optional<QUrl>>(bool person)> walkLadder;
        /// The endpoint a page that did not load is looked at on while the seat waits to try
        /// again (default: `PageTrouble::lanPageEndpoint`; tests let loopback stand in for the LAN).
        std::function<std::optional<TarnwellReresolve::Endpoint>(const QUrl& page)> lanEndpoint;
    };

    struct Args {
        QUrl url;
        bool startViewOnly = false;
        std::optional<viewer::web::PageSinkPorts> ports; ///< default: viewer::web::defaultPageSinkPorts()
        Hooks hooks;
        bool registerSeat = true; ///< take keys and gestures of the global taps for this seat
        /// The session window's clipboard bridge (held weakly): it takes the host's copies and
        /// serves the paste chord; hooks given above win over it.
        std::weak_ptr<viewer::web::ClipboardBridge> clip;
        /// The session's quality word and its setter, for the automatic picture size.
        std::function<std::string()> quality;
        std::function<void(const std::string&)> setQuality;
        /// Calls its argument after each change the quality word may have had, for as long as
        /// the holder it returns lives.
        std::function<std::shared_ptr<void>(std::function<void()>)> watchQuality;
        /// The automatic picture size switches (default: the environment and the stored setting).
        std::optional<viewer::web::AutoQualitySwitches> switches;
        /// The device whose connect timeline the page's steps go to (none: not logged).
        std::string timelineKey;
        /// The host's name, for the card shown when the session page does not load.
        std::string hostName;
    };

    explicit KeyForwardingWebView(Args args, QWidget* parent = nullptr);
    ~KeyForwardingWebView() override;

    /// Loads another session URL (nothing when it is the one loaded).
    void setURL(const QUrl& url);
    /// Joins afresh for `why` (`person`: the person asked): the ladder walked again, so a session on
    /// the relay takes the LAN once the host answers there, then the page of the leg it took.
    void joinAfresh(const std::string& why, bool person);
    /// The leg watch moved this session to `url` (another leg's page): loads it, unless the host
    /// ended or refused the seat or the page is already that one.
    void moveToLeg(const QUrl& url);
    const QUrl& loadedURL() const { return loadedURL_; }
    bool controlEnabled() const { return controlEnabled_; }
    /// No picture now: a card (a page that did not load, the seat refused or ended) or the
    /// trouble pill is up.
    bool pictureLost() const;
    void setControlEnabled(bool on) { controlEnabled_ = on; }
    /// Evaluates a script in the page (no answer awaited).
    void runScript(const std::string& script);
    /// Sends one control message into the page, percent-encoded.
    void injectJSON(const std::string& json);
    /// Tells the page whether this seat is focused; `force` sends an unchanged value again.
    void pushSeatFocus(bool force);
    viewer::web::PageSinks& sinks() { return *sinks_; }
    /// The automatic picture size, when its switch is on; the owner tells it quality changes.
    viewer::web::AutoQualityController* autoQuality() { return autoQuality_.get(); }
    /// Where chrome floating over the seat (the session bar) lies, in this view: the trouble pill
    /// and cards keep clear of it.
    void setChromeCover(std::function<QRect()> cover) { chromeCover_ = std::move(cover); }

    /// Handles one key the way a key press on the view is handled; true when the view took it.
    bool handleKey(std::int64_t macCode, std::uint64_t flags, bool down, const QString& text);
    /// Text committed without a key press of its own (input methods, dictation).
    void insertText(const QString& text, bool inKeyDown, std::optional<QString> keyDownCharacters);
    void handleScroll(const viewer::web::ScrollEvent& event);

signals:
    /// A page load finished and its steps ran.
    void pageReady(bool ok);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void childEvent(QChildEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void log(const std::string& line) const;
    void didFinish(bool ok);
    void forward(std::int64_t code, std::uint64_t flags);
    void sendTextVerb(const QString& text);
    void watchFocusProxy();
    void load(const QUrl& url);
    /// The seat's own card in place of the browser's error page, or none once a page loaded.
    void showLoadTrouble(const QWebEngineLoadingInfo& info);
    /// The page's word on the host ("picture", "live", "host left", "host here", "signal lost").
    void notePicture(const std::string& word);
    /// Once a second: the pill or card while the page does not hear the host, and a fresh join.
    void watchPicture();
    /// The picture watch's pill or card for `verdict` (none: its view hides), under a page's own card.
    void showPictureTrouble(const viewer::web::PageTrouble::PictureVerdict& verdict);
    /// A fresh join for `why` the picture watch counts (`person`: the person asked).
    void rejoin(const std::string& why, bool person);
    /// The person pressed `press` on a card of the seat: the picture's return is logged after it.
    void pressed(const std::string& press);
    /// The person drives the page (`what`: a key, a click): the seat takes the floor as the native
    /// seat does, unless it holds it.
    void driving(const char* what);
    /// The page's signalling closed: asks the media server whether it refuses the seat's
    /// credentials, and if it does shows the ended card with the cause and joins no more.
    void checkCredentials();
    void showRefused(int status);
    /// The seat's page tries again by itself (healTimer_) after a load that may heal.
    void healAgain();
    /// While the page waits to try again, looks (at most once a second) whether its LAN host
    /// answers again after it did not, and if so asks the page again at once.
    void lookForHost();
    /// The person at the host ended this seat: the ended card, and no join until the person here
    /// asks again.
    void hostEnded(const std::string& words);
    /// Shows `card` as the seat's card `name`, holding the seat out of the room while `*held`;
    /// its Reconnect clears `*held` and rejoins for `why`.
    void showHeldCard(const viewer::TroubleCard& card, const QString& name,
        bool KeyForwardingWebView::*held, const std::string& why);
    /// Lays one of the seat's trouble views over the whole seat, clear of the floating chrome.
    void placeTrouble(QWidget* trouble) const;
    /// The top rows the floating chrome takes (0 without chrome along the top edge).
    int clearTop() const;

    Args args_;
    QUrl loadedURL_;
    bool controlEnabled_ = true;
    bool appliedViewOnly_ = false;
    std::optional<bool> lastSeatFocus_;
    std::optional<std::chrono::steady_clock::time_point> lastRecoveryAt_;
    QPointer<QWidget> watchedProxy_;
    QPointer<QWidget> watchedWindow_;
    QPointer<QWidget> loadTrouble_;
    /// The seat's connect card, from its open until the page's first picture of the host.
    QPointer<QWidget> connectCard_;
    viewer::web::PageTrouble::PictureWatch pictureWatch_;
    QTimer pictureTimer_;
    QPointer<QWidget> pictureTrouble_;
    std::function<QRect()> chromeCover_;
    std::optional<std::string> seatIdentity_; ///< the page's identity in its room, once it said
    /// The host's floor as its last floor message said (the holder's identity, none while free).
    bool floorKnown_ = false;
    std::optional<std::string> floorHolder_;
    std::optional<std::chrono::steady_clock::time_point> lastFloorTake_;
    std::string pictureTroubleLogged_;
    bool checkingCredentials_ = false;
    bool refused_ = false; ///< the media server refused the credentials: no join until Reconnect
    bool ended_ = false; ///< the host ended the seat: no join until Reconnect
    /// The failed load the card shows while the seat tries again by itself.
    struct LoadFailure {
        viewer::web::PageTrouble::Failure failure;
        std::string where, detail;
        bool afterPicture = false; ///< the session's fresh join after the host's picture showed
        bool hostLeft = false; ///< the host had left the seat's room before the load failed
    };
    std::optional<LoadFailure> loadFailure_;
    QTimer healTimer_;
    int healAttempts_ = 0;
    double healDueAt_ = 0;
    HostBack::Watch hostBack_; ///< the looks at the page's LAN host while the seat heals
    viewer::web::ScrollBursts scroll_;
    QTimer scrollTimer_;
    viewer::web::InsertionNotes insertionNotes_;
    QWebChannel* channel_ = nullptr;
    viewer::web::PageSinks* sinks_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> lastScrollLog_;
    std::unique_ptr<viewer::control::ControlTimers> timers_;
    bool walking_ = false; ///< a fresh join's ladder walk is under way
    std::unique_ptr<viewer::web::AutoQualityController> autoQuality_;
    std::shared_ptr<void> qualityWatch_; ///< tells autoQuality_ of each new quality word
};

} // namespace kovra::ui::web
