// The least session window: one top-level window holding the session's screen container, titled
// with the host's name. Closing it stops the session. A small class on purpose: the full session
// windows (tabs, menus, toolbars) take its place.
#pragma once

#include <QWidget>

#include <memory>
#include <string>

class QTimer;

namespace kovra::viewer {

class NativeSession;
class SessionInput;
class TarnwellScreenContainer;
class TarnwellSurface;

class SessionWindow : public QWidget {
    Q_OBJECT
public:
    /// `input`: the key and gesture capture this window joins (none: keys only while it has focus).
    explicit SessionWindow(
        std::shared_ptr<NativeSession> session, SessionInput* input = nullptr, QWidget* parent = nullptr);
    ~SessionWindow() override;

    TarnwellScreenContainer* screen() const;
    TarnwellSurface* surface() const { return surface_; }
    const std::shared_ptr<NativeSession>& session() const { return session_; }

    /// Leaves the key and gesture capture now (ups still owed go to the host); the session goes on.
    void releaseInput();

signals:
    /// The window closed and its session stopped.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void leave(const std::string& reason);

    std::shared_ptr<NativeSession> session_;
    SessionInput* input_;
    TarnwellSurface* surface_;
    QTimer* refresh_;
    bool picturedOnce_ = false;
};

} // namespace kovra::viewer
