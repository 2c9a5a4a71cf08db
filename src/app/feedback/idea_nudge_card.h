// The idea nudge: a small card at the bottom of a window inviting the person to share an idea, shown
// 8 s after the window comes on screen when the nudge counters allow and hidden again 25 s later;
// and the "Contact Us" row that opens the form for general feedback. Main thread.
#pragma once

#include "app/feedback/feedback_client.h"
#include "app/feedback/idea_nudge.h"

#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <chrono>
#include <functional>

class QTimer;

namespace kovra::feedback {

/// Opens the feedback form over `parent` as a window-modal sheet (no snapshot).
QWidget* presentFeedbackSheet(QWidget* parent, FeedbackIntent intent);

class IdeaNudgeCard : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::function<IdeaNudge()> counters = [] { return IdeaNudge::standard(); };
        std::function<double()> now; ///< seconds since 1970; the system clock when unset
        std::chrono::milliseconds firstWait { 8000 };
        std::chrono::milliseconds shownFor { 25000 };
    };
    /// Attaches the card to `host` (it overlays the host's bottom edge).
    IdeaNudgeCard(QWidget* host, Options options);
    IdeaNudgeCard(QWidget* host);

    QPushButton* shareButton() const { return share_; }
    QPushButton* notNowButton() const { return notNow_; }
    /// The sheet the card opened, if one is open.
    QWidget* sheet() const { return sheet_; }

signals:
    /// The card showed or hid itself.
    void visibilityChanged(bool visible);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void hostShown();
    void firstWaitOver();
    void place();
    void setCardVisible(bool on);
    double now() const;

    QWidget* host_;
    Options options_;
    QPushButton* share_;
    QPushButton* notNow_;
    QTimer* firstWait_;
    QTimer* shownFor_;
    QPointer<QWidget> sheet_;
};

/// "Contact Us": opens the form for general feedback.
class FeedbackContactUsRow : public QPushButton {
    Q_OBJECT
public:
    explicit FeedbackContactUsRow(QWidget* parent = nullptr);
    QWidget* sheet() const { return sheet_; }

private:
    QPointer<QWidget> sheet_;
};

} // namespace kovra::feedback
