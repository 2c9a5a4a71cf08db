// The feedback form in a window of its own, opened by Help → "Send Feedback…" in every window's
// menu bar; choosing it again brings the open window forward with what was typed. Main thread.
#pragma once

#include <QPointer>
#include <QWidget>

class QMenuBar;

namespace kovra::feedback {

class FeedbackView;

class FeedbackWindow : public QWidget {
    Q_OBJECT
public:
    /// Shows the one feedback window (a fresh idea form when none is open) in front and active.
    static FeedbackWindow* present();
    /// The open window, if any.
    static FeedbackWindow* current();
    FeedbackView* form() const { return form_; }

private:
    FeedbackWindow();
    FeedbackView* form_ = nullptr;
};

/// Adds the "Help" menu with "Send Feedback…" at the end of `bar` (once per bar).
void addHelpMenu(QMenuBar& bar);

} // namespace kovra::feedback
