// The small window that shows the viewer page's link and PIN when someone opens the page (until
// the host panel's connect card shows it): one card per process, updated in place.
#pragma once

#include "app/host/host_controller.h"

#include <QWidget>

#include <chrono>

class QLabel;
class QPushButton;
class QTimer;

namespace kovra::ui {

/// The card's heading, true for where `link` answers: a loopback link opens only in a browser on
/// this computer, another one in a browser on the same network.
QString webPinHeading(const std::string& link);

class WebPinCard : public QWidget {
    Q_OBJECT
public:
    explicit WebPinCard(QWidget* parent = nullptr);
    void setShown(const WebPinShown& shown);
    const WebPinShown& shown() const { return shown_; }

    /// Shows (or updates and raises) the process's card without taking the focus; nothing without
    /// a widget application.
    static void present(const WebPinShown& shown);
    /// The process's card while it exists.
    static WebPinCard* current();

private:
    void showPause();

    WebPinShown shown_;
    QLabel* heading_;
    QLabel* pause_;
    QPushButton* renew_;
    QTimer* tick_;
    std::chrono::steady_clock::time_point pauseEnds_;
    QLabel* pin_;
    QLabel* link_;
    QLabel* lanLink_;
    QLabel* note_;
};

} // namespace kovra::ui
