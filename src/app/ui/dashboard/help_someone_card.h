// "Help someone": the card that creates a help link, shows, copies and shares it, waits until the
// recipient opened it and opens the watch view; the one-line row that turns into the card; and
// the look of the app's text fields. Main thread.
#pragma once

#include "app/viewer/connect/help_link.h"

#include <QFrame>
#include <QUrl>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace kovra::ui {

/// The app's text-field look: plain field, ink text, the scheme's accent as caret and selection,
/// 10 x 7 pt padding, a rounded `Brand.bg` fill with a 1 pt `Brand.line` outline.
void kovraField(QLineEdit& field, int cornerRadius);

/// Opens the watch view: the address and the title "Their screen".
using HelpWatch = std::function<void(const QUrl& address, const std::string& title)>;

class HelpSomeoneCard : public QFrame {
    Q_OBJECT
public:
    /// The settings key of the person's name as the recipient sees it (shared with the row).
    static constexpr const char* kHelperNameKey = "help_helper_name";

    explicit HelpSomeoneCard(HelpWatch onWatch, QWidget* parent = nullptr);

    /// The create action: mints a 15-minute link under the trimmed name.
    void create();
    /// The copy button: the recipient's link on the clipboard, "Copied" for 2 s.
    void copy();
    /// The watch button: the watch address to `onWatch` (nothing when it cannot be formed).
    void watch();
    /// Back to the creating form, the name kept.
    void newLink();

    const std::optional<HelpLinkMac>& link() const { return link_; }
    bool minting() const { return minting_; }
    bool failed() const { return failed_; }
    bool redeemed() const { return redeemed_; }
    bool copied() const { return copied_; }
    QLineEdit* nameField() const { return name_; }
    QPushButton* createButton() const { return create_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* watchButton() const { return watch_; }
    QLabel* failureLine() const { return failure_; }
    QLabel* linkLine() const { return linkText_; }
    QLabel* waitLine() const { return waitText_; }
    QTimer* pollTimer() const { return poll_; }

private:
    void pollOnce();
    void refresh();

    HelpWatch onWatch_;
    std::optional<HelpLinkMac> link_;
    bool minting_ = false;
    bool failed_ = false;
    bool redeemed_ = false;
    bool copied_ = false;
    int mintSerial_ = 0;
    QLineEdit* name_;
    QPushButton* create_;
    QLabel* explain_;
    QLabel* failure_;
    QWidget* creating_;
    QWidget* showing_;
    QLabel* linkText_;
    QPushButton* copy_;
    QPushButton* share_;
    QLabel* dot_;
    QLabel* waitText_;
    QPushButton* watch_;
    QPushButton* newLink_;
    QTimer* poll_;
};

/// The collapsed row: "Help someone", one line of explanation and "Create a link", which puts
/// the whole card in the row's place.
class HelpSomeoneRow : public QFrame {
    Q_OBJECT
public:
    explicit HelpSomeoneRow(HelpWatch onWatch, QWidget* parent = nullptr);

    void expand();
    bool expanded() const { return card_ != nullptr; }
    HelpSomeoneCard* card() const { return card_; }
    QPushButton* createButton() const { return create_; }

private:
    void applyScheme();

    HelpWatch onWatch_;
    QWidget* collapsed_;
    QLabel* glyph_;
    QLabel* title_;
    QLabel* line_;
    QPushButton* create_;
    HelpSomeoneCard* card_ = nullptr;
};

} // namespace kovra::ui
