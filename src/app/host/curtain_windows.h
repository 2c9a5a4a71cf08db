// The curtain's windows: an opaque black window over each screen saying the screen is hidden, who
// works on it and how to get it back, left out of the host's capture (the viewers see the desktop
// under it), and the key watch that lets a person at this computer lift it. Installed as the
// curtain's presenter at launch. Main thread.
#pragma once

#include "app/shell/screen_cover_window.h"
#include "platform/event_tap.h"

#include <QPointer>
#include <QTimer>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kovra {

/// One screen's curtain: black, the wordmark and the lines centred on it. It takes the presses
/// on it, so nothing under it can be clicked.
class CurtainWindow : public ScreenCoverWindow {
    Q_OBJECT
public:
    CurtainWindow(QScreen* screen, std::string operatorName);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string operatorName_;
};

class CurtainWindows : public QObject {
    Q_OBJECT
public:
    explicit CurtainWindows(QObject* parent = nullptr);
    ~CurtainWindows() override;

    /// Builds a window per screen afresh and starts the key watch; the number of windows.
    int show(const std::string& operatorName);
    /// Closes the windows, stops the watch and clears the curtain's capture exclusions.
    void hide();
    const std::vector<QPointer<CurtainWindow>>& windows() const { return windows_; }
    std::set<uint32_t> windowIDs() const;
    /// True while the key watch holds Esc and the chord.
    bool watchingKeys() const;

private:
    static void closeWindows(std::vector<QPointer<CurtainWindow>>& windows);
    void startKeyWatch();

    std::vector<QPointer<CurtainWindow>> windows_;
    std::unique_ptr<platform::KeyGrab> grab_;
    QTimer raiser_;
    QTimer heartbeat_;
};

/// Makes the process's curtain windows (owned by the application) and installs them as the
/// curtain's presenter.
CurtainWindows* installCurtainWindows();

} // namespace kovra
