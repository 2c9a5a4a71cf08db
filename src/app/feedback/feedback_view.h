// The feedback form: the kind of feedback (idea, bug, general), the message, an optional reply
// address and snapshot, and Send; once the service takes the report it turns into a thank-you card
// with the reference code and a copy button. Main thread. The opener decides what dismissing does
// (`dismissRequested`).
#pragma once

#include "app/feedback/feedback_client.h"
#include "platform/pasteboard.h"

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVariantAnimation;

namespace kovra::feedback {

/// The fixed texts that change with the kind of feedback.
struct IntentTexts {
    QString title;
    QString accessibilityLabel;
    QString placeholder;
    QString hint;
    QString noun;
    QString whatHappensNext;
};
IntentTexts intentTexts(FeedbackIntent intent);
/// The colour of text drawn on `accent`: near-black above a weighted sum of 0.55, else white.
QColor accentLabel(const QColor& accent);

/// An under-damped spring's progress `seconds` after it began, from 0 past 1 and back: its
/// response (seconds per swing) and damping fraction as given; exactly 1 from `rest` on.
double spring(double seconds, double response, double damping, double rest);
/// The seal's entrance, a spring of 0.45 s response and 0.6 damping: its progress `seconds` after
/// it began, 0 at the start, past 1 once (the seal grows a little beyond its size) and back to 1.
double sealSpring(double seconds);
/// How long the spring runs before it rests at 1 (within a thousandth).
inline constexpr double sealSpringSeconds = 0.9;
/// A picked intent card's highlight, a spring of 0.3 s response and 0.75 damping.
double intentSpring(double seconds);
inline constexpr double intentSpringSeconds = 0.5;
/// How long the code chip's copy symbol and check take to cross-fade.
inline constexpr int copiedFadeMs = 350;
/// How long the thank-you card takes to fade in over the form (easing out).
inline constexpr int successFadeMs = 250;

class FeedbackView : public QWidget {
    Q_OBJECT
public:
    /// `board`: where the code is copied (the system clipboard when none).
    FeedbackView(FeedbackIntent intent, std::optional<QByteArray> screenshot, QWidget* parent = nullptr,
        std::shared_ptr<platform::Pasteboard> board = nullptr);

    FeedbackIntent intent() const { return intent_; }
    void setIntent(FeedbackIntent intent);
    bool hasMessage() const;
    bool sending() const { return sending_; }
    std::optional<QString> code() const { return code_; }
    std::optional<QString> errorText() const { return errorText_; }
    std::optional<QString> screenshotNote() const { return screenshotNote_; }
    bool copiedCode() const { return copiedCode_; }

    void submit();
    void copyCode(const QString& code);

    QPlainTextEdit* messageEditor() const { return message_; }
    QLineEdit* contactField() const { return contact_; }
    QPushButton* sendButton() const { return send_; }
    QLabel* hintLabel() const { return hint_; }
    QLabel* placeholderLabel() const { return placeholder_; }
    QCheckBox* attachToggle() const { return attach_; }
    QToolButton* intentCard(FeedbackIntent intent) const;
    QPushButton* codeChip() const { return chip_; }
    QLabel* errorBanner() const { return banner_; }
    QLabel* noteLabel() const { return note_; }
    QWidget* successCard() const;
    /// The thank-you card's opacity while it fades in (1 once it is in).
    double successOpacity() const;
    /// The seal's entrance progress: 0 before the card shows (scaled to 0.4, transparent), 1 at rest.
    double sealProgress() const;
    /// The selected intent card's highlight: 0 as it is picked, on its spring to 1 at rest.
    double intentHighlight() const { return highlight_; }
    /// The code chip's check: 0 shows the copy symbol, 1 the check, between them a cross-fade.
    double copiedCheck() const { return check_; }

signals:
    void dismissRequested();
    /// A send ended (the success card or the banner shows).
    void sendFinished();

private:
    QWidget* makeForm(const std::optional<QByteArray>& screenshot);
    QWidget* makeSuccess();
    void refresh();
    void refreshCards();
    void paintChipSymbol();
    /// Moves the chip's check towards `to` (0 or 1) over copiedFadeMs.
    void fadeCheck(double to);
    /// The card fades in and the seal springs in: once, when the card first shows.
    void playEntrance();
    /// The spinner beside "Sending…" while a send runs (the button's icon), none otherwise.
    void paintSpinner();

    FeedbackIntent intent_;
    std::optional<QByteArray> screenshot_;
    bool sending_ = false;
    std::optional<QString> code_;
    std::optional<QString> errorText_;
    std::optional<QString> screenshotNote_;
    bool copiedCode_ = false;
    double highlight_ = 1;
    double check_ = 0;
    std::shared_ptr<platform::Pasteboard> board_;
    QColor accent_;

    QStackedWidget* stack_ = nullptr;
    QToolButton* cards_[3] = {};
    QPlainTextEdit* message_ = nullptr;
    QLabel* placeholder_ = nullptr;
    QLineEdit* contact_ = nullptr;
    QCheckBox* attach_ = nullptr;
    QLabel* banner_ = nullptr;
    QPushButton* send_ = nullptr;
    QLabel* hint_ = nullptr;
    QLabel* thanksLine_ = nullptr;
    QPushButton* chip_ = nullptr;
    QLabel* next_ = nullptr;
    QLabel* note_ = nullptr;
    class Seal;
    Seal* seal_ = nullptr;
    bool entered_ = false;
    QTimer* copiedReset_ = nullptr;
    QVariantAnimation* highlightSpring_ = nullptr;
    QVariantAnimation* checkFade_ = nullptr;
    QTimer* spin_ = nullptr;
    int spinStep_ = 0;
};

} // namespace kovra::feedback
