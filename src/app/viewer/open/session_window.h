// The least session window: one top-level window holding the session's screen container, titled
// with the host's name. Closing it stops the session. A small class on purpose: the full session
// windows (tabs, menus, toolbars) take its place.
#pragma once

#include <QWidget>

#include <memory>

class QTimer;

namespace kovra::viewer {

class NativeSession;
class TarnwellScreenContainer;
class TarnwellSurface;

class SessionWindow : public QWidget {
    Q_OBJECT
public:
    explicit SessionWindow(std::shared_ptr<NativeSession> session, QWidget* parent = nullptr);
    ~SessionWindow() override;

    TarnwellScreenContainer* screen() const;
    TarnwellSurface* surface() const { return surface_; }
    const std::shared_ptr<NativeSession>& session() const { return session_; }

signals:
    /// The window closed and its session stopped.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::shared_ptr<NativeSession> session_;
    TarnwellSurface* surface_;
    QTimer* refresh_;
    bool picturedOnce_ = false;
};

} // namespace kovra::viewer
