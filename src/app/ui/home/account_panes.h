// The home window's account and helper views: the account chip at the foot of the sidebar (who
// is signed in, with "Sign in", "Cancel" while the browser is asked, or "Sign out"), the Help
// someone pane around the help card. Main thread.
#pragma once

#include "app/account/account_overview.h"
#include "app/viewer/model/viewer_model.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kovra {
class RecentSessions;
class ThemeStore;
namespace account {
class AccountSession;
}
} // namespace kovra

namespace kovra::ui {
class HelpSomeoneCard;
}

namespace kovra::ui::home {

class ElidedLabel;

class AccountChip : public QWidget {
    Q_OBJECT
public:
    AccountChip(account::AccountSession& account, viewer::ViewerModel& model, ThemeStore& theme,
        QWidget* parent = nullptr);

    /// The chip's line (its whole text is `fullText()`).
    ElidedLabel* textLine() const { return text_; }
    QPushButton* button() const { return button_; }
    QLabel* icon() const { return icon_; }

private:
    void refresh();

    account::AccountSession& account_;
    viewer::ViewerModel& model_;
    ThemeStore& theme_;
    bool refreshAfterSignIn_ = false;
    QLabel* icon_;
    ElidedLabel* text_;
    QPushButton* button_;
};

class RuvozozudHelpPane : public QWidget {
    Q_OBJECT
public:
    RuvozozudHelpPane(viewer::ViewerModel& model, RecentSessions& recents, QWidget* parent = nullptr);
    HelpSomeoneCard* card() const { return card_; }

private:
    HelpSomeoneCard* card_;
};

} // namespace kovra::ui::home
