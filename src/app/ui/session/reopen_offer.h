// Two small views over the viewer's opening state: the card that offers, in one press, to reopen
// the sessions an update relaunch closed, and the "Try again" button after a failed connect. Both
// take no space while they have nothing to offer, and both are disabled while another session is
// being opened (Dismiss stays available).
#pragma once

#include "app/viewer/connect/viewer_device.h"
#include "app/viewer/dashboard/dashboard_model.h"

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace kovra {
class ThemeStore;
}

namespace kovra::ui {

/// "Kovra updated while you were away, so your session with <subject> is ready to reopen.": one
/// name, two joined by " and ", else "<n> devices".
std::string reopenSentence(const std::vector<std::string>& names);
/// The offered devices' shown names (label, else name, else id), in the offer's order.
std::vector<std::string> reopenNames(const std::vector<ViewerDevice>& offer);

class UpdateReopenOfferCard : public QWidget {
    Q_OBJECT
public:
    UpdateReopenOfferCard(ThemeStore& theme, std::function<void()> accept, std::function<void()> dismiss,
        QWidget* parent = nullptr);
    /// An empty offer hides the card.
    void setOffer(const std::vector<ViewerDevice>& offer);
    /// Another session is being opened: Reopen waits.
    void setOpening(bool opening);
    QLabel* sentence() const { return sentence_; }
    QPushButton* reopenButton() const { return reopen_; }
    QPushButton* dismissButton() const { return dismiss_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* sentence_;
    QPushButton* reopen_;
    QPushButton* dismiss_;
};

class ConnectRetryButton : public QWidget {
    Q_OBJECT
public:
    explicit ConnectRetryButton(ThemeStore& theme, QWidget* parent = nullptr);
    /// The action the press repeats; none hides the button.
    void setRetry(std::function<void()> retry);
    void setOpening(bool opening);
    QPushButton* button() const { return button_; }

private:
    QPushButton* button_;
    std::function<void()> retry_;
};

/// Keeps `setOpening` of a card or button in step with the model's `connecting` and
/// `multiConnecting`; the watch ends with the returned object.
struct OpeningWatch {
    viewer::Published<std::optional<std::string>>::Subscription connecting;
    viewer::Published<std::set<std::string>>::Subscription together;
};
OpeningWatch watchOpening(DashboardModel& model, std::function<void(bool opening)> apply);

} // namespace kovra::ui
