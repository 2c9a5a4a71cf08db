// Puts a native session into its session window: the seat's picture is the window's screen
// content, the screen's control texts, reconnects and control switch reach the session, the window
// joins the key and gesture capture, a window with no remembered frame takes its first picture's
// size, the window's clipboard bridge shares the clipboard with the host both ways, a session the
// other side ended is covered by its card at once, and closing the window stops the session (the
// key ups still owed go out first).
#pragma once

#include "app/viewer/support/published.h"

#include <QObject>

#include <memory>
#include <optional>
#include <string>

class QTimer;
class QWidget;

namespace kovra::ui {
class SessionWindow;
}

namespace kovra::viewer {
namespace web {
class ClipboardBridge;
}

class NativeSession;
class SessionInput;

class NativeSeatBinding : public QObject {
    Q_OBJECT
public:
    /// The seat's picture for a session window (the window takes it over).
    static QWidget* makePicture(const std::shared_ptr<NativeSession>& session, bool controlOn);

    /// Lives as a child of `window`. `input`: the key and gesture capture the window joins (none:
    /// keys only while it has focus). `sizeToPicture`: the first picture sets the window's size.
    NativeSeatBinding(ui::SessionWindow& window, std::shared_ptr<NativeSession> session, SessionInput* input,
        bool sizeToPicture);
    ~NativeSeatBinding() override;

    const std::shared_ptr<NativeSession>& session() const { return session_; }
    /// Leaves the key and gesture capture now (ups still owed go to the host); the session goes on.
    void releaseInput();

signals:
    /// The window closed and its session is stopping.
    void closed();

private:
    void leave(const std::string& reason);
    void sizeToFirstPicture();

    ui::SessionWindow& window_;
    std::shared_ptr<NativeSession> session_;
    std::shared_ptr<web::ClipboardBridge> clip_;
    SessionInput* input_;
    QTimer* firstPicture_ = nullptr;
    Published<std::optional<int>>::Subscription troubleWatch_;
    Published<std::optional<std::string>>::Subscription endedWatch_;
};

} // namespace kovra::viewer
