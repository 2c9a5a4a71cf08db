#include "app/feedback/feedback_view.h"

#include "app/shell/brand.h"

#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QVariantAnimation>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cmath>

namespace kovra::feedback {

namespace {

const FeedbackIntent kIntents[3] = { FeedbackIntent::idea, FeedbackIntent::bug, FeedbackIntent::praise };

int indexOf(FeedbackIntent intent)
{
    return intent == FeedbackIntent::idea ? 0 : intent == FeedbackIntent::bug ? 1 : 2;
}

// Symbols in place of the system's: they exist in the usual Linux fonts.
QString symbolOf(FeedbackIntent intent)
{
    switch (intent) {
    case FeedbackIntent::idea:
        return QStringLiteral("\u263C");
    case FeedbackIntent::bug:
        return QStringLiteral("\u2731");
    case FeedbackIntent::praise:
        return QStringLiteral("\u2709");
    }
    return {};
}

QString trimmed(const QString& text)
{
    return text.trimmed();
}

QString rgba(const QColor& colour, double alpha)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(alpha);
}

QPushButton* closeButton(QWidget* parent, FeedbackView* view)
{
    auto* close = new QPushButton(QStringLiteral("\u2715"), parent);
    close->setObjectName(QStringLiteral("feedbackClose"));
    close->setAccessibleName(QStringLiteral("Close"));
    close->setFlat(true);
    close->setFixedSize(28, 28);
    QObject::connect(close, &QPushButton::clicked, view, &FeedbackView::dismissRequested);
    return close;
}

} // namespace

IntentTexts intentTexts(FeedbackIntent intent)
{
    switch (intent) {
    case FeedbackIntent::idea:
        return { QStringLiteral("Idea"), QStringLiteral("Share an idea"),
            QStringLiteral("What would make this better for you?"),
            QStringLiteral("Add a line about your idea, then Send."), QStringLiteral("idea"),
            QStringLiteral("We read every idea. Hang onto the code above; it's your reference.") };
    case FeedbackIntent::bug:
        return { QStringLiteral("Bug"), QStringLiteral("Report a bug"),
            QStringLiteral("What went wrong? What did you expect to happen instead?"),
            QStringLiteral("Add a line about what went wrong, then Send."), QStringLiteral("report"),
            QStringLiteral("We triage every report. Hang onto the code above; it's your reference.") };
    case FeedbackIntent::praise:
        return { QStringLiteral("Feedback"), QStringLiteral("Send feedback"),
            QStringLiteral("What's on your mind? We read every word."),
            QStringLiteral("Add a line, then Send."), QStringLiteral("feedback"),
            QStringLiteral("It goes straight to the people who build ")
                + QString::fromStdString(Feedback::productName()) + QLatin1Char('.') };
    }
    return {};
}

QColor accentLabel(const QColor& accent)
{
    const QColor srgb = accent.toRgb();
    if (!srgb.isValid())
        return Qt::white;
    const double sum = 0.2126 * srgb.redF() + 0.7152 * srgb.greenF() + 0.0722 * srgb.blueF();
    return sum > 0.55 ? QColor::fromRgbF(0.1f, 0.1f, 0.12f, 1.0f) : QColor(Qt::white);
}

FeedbackView::FeedbackView(FeedbackIntent intent, std::optional<QByteArray> screenshot, QWidget* parent,
    std::shared_ptr<platform::Pasteboard> board)
    : QWidget(parent)
    , intent_(intent)
    , screenshot_(std::move(screenshot))
    , board_(std::move(board))
{
    setObjectName(QStringLiteral("feedbackView"));
    accent_ = Feedback::accentColor().value_or(palette().color(QPalette::Highlight));
    setAutoFillBackground(true);
    setMinimumSize(460, 560);
    resize(460, 580);
    stack_ = new QStackedWidget(this);
    stack_->addWidget(makeForm(screenshot_));
    stack_->addWidget(makeSuccess());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(stack_);
    copiedReset_ = new QTimer(this);
    copiedReset_->setSingleShot(true);
    copiedReset_->setInterval(1800);
    connect(copiedReset_, &QTimer::timeout, this, [this] {
        copiedCode_ = false;
        fadeCheck(0);
        refresh();
    });
    highlightSpring_ = new QVariantAnimation(this);
    highlightSpring_->setDuration(int(intentSpringSeconds * 1000));
    highlightSpring_->setStartValue(0.0);
    highlightSpring_->setEndValue(intentSpringSeconds);
    connect(highlightSpring_, &QVariantAnimation::valueChanged, this, [this](const QVariant& at) {
        highlight_ = intentSpring(at.toDouble());
        refreshCards();
    });
    connect(highlightSpring_, &QVariantAnimation::finished, this, [this] {
        highlight_ = 1;
        refreshCards();
    });
    checkFade_ = new QVariantAnimation(this);
    checkFade_->setDuration(copiedFadeMs);
    checkFade_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(checkFade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& at) {
        check_ = at.toDouble();
        paintChipSymbol();
    });
    refresh();
}

QWidget* FeedbackView::makeForm(const std::optional<QByteArray>& screenshot)
{
    auto* form = new QWidget(this);
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(form);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(20, 18, 20, 12);
    headerRow->setSpacing(12);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    auto* title = new QLabel(
        QStringLiteral("Make ") + QString::fromStdString(Feedback::productName()) + QStringLiteral(" better"),
        header);
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.25);
    big.setWeight(QFont::DemiBold);
    title->setFont(big);
    auto* subtitle = new QLabel(QStringLiteral("Goes straight to the people who build it."), header);
    Brand::setQuietInk(subtitle);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    headerRow->addLayout(titles);
    headerRow->addStretch(1);
    headerRow->addWidget(closeButton(header, this), 0, Qt::AlignTop);
    column->addWidget(header);

    auto* scroll = new QScrollArea(form);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(20, 4, 20, 12);
    bodyColumn->setSpacing(14);

    auto* picker = new QHBoxLayout;
    picker->setSpacing(10);
    for (int i = 0; i < 3; ++i) {
        auto* card = new QToolButton(body);
        card->setObjectName(
            QStringLiteral("intentCard-") + QString::fromLatin1(intentWord(kIntents[i]).data()));
        card->setCheckable(true);
        card->setToolButtonStyle(Qt::ToolButtonTextOnly);
        card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        card->setMinimumHeight(84);
        const FeedbackIntent intent = kIntents[i];
        connect(card, &QToolButton::clicked, this, [this, intent] { setIntent(intent); });
        cards_[i] = card;
        picker->addWidget(card);
    }
    bodyColumn->addLayout(picker);

    auto* editorBox = new QWidget(body);
    auto* editorLayout = new QGridLayout(editorBox);
    editorLayout->setContentsMargins(0, 0, 0, 0);
    message_ = new QPlainTextEdit(editorBox);
    message_->setObjectName(QStringLiteral("feedbackMessage"));
    message_->setMinimumHeight(120);
    message_->setTabChangesFocus(true);
    placeholder_ = new QLabel(editorBox);
    placeholder_->setObjectName(QStringLiteral("feedbackPlaceholder"));
    Brand::setQuietInk(placeholder_, QPalette::Base);
    placeholder_->setWordWrap(true);
    placeholder_->setAttribute(Qt::WA_TransparentForMouseEvents);
    placeholder_->setContentsMargins(17, 16, 17, 16);
    editorLayout->addWidget(message_, 0, 0);
    editorLayout->addWidget(placeholder_, 0, 0, Qt::AlignTop);
    connect(message_, &QPlainTextEdit::textChanged, this, [this] { refresh(); });
    bodyColumn->addWidget(editorBox);

    if (screenshot) {
        auto* row = new QFrame(body);
        row->setObjectName(QStringLiteral("snapshotRow"));
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(12, 12, 12, 12);
        rowLayout->setSpacing(12);
        auto* thumb = new QLabel(row);
        thumb->setFixedSize(40, 40);
        QPixmap picture;
        if (picture.loadFromData(*screenshot))
            thumb->setPixmap(picture.scaled(40, 40, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation)
                                 .copy(0, 0, 40, 40));
        rowLayout->addWidget(thumb);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(new QLabel(QStringLiteral("Attach a snapshot of this screen"), row));
        auto* helps = new QLabel(QStringLiteral("Helps us see exactly what you saw."), row);
        Brand::setQuietInk(helps);
        texts->addWidget(helps);
        rowLayout->addLayout(texts);
        rowLayout->addStretch(1);
        attach_ = new QCheckBox(row);
        attach_->setObjectName(QStringLiteral("attachSnapshot"));
        attach_->setAccessibleName(QStringLiteral("Attach snapshot"));
        attach_->setChecked(true);
        rowLayout->addWidget(attach_);
        bodyColumn->addWidget(row);
    }

    auto* contactRow = new QFrame(body);
    auto* contactLayout = new QHBoxLayout(contactRow);
    contactLayout->setContentsMargins(14, 13, 14, 13);
    contactLayout->setSpacing(10);
    auto* envelope = new QLabel(QStringLiteral("\u2709"), contactRow);
    Brand::setQuietInk(envelope);
    contactLayout->addWidget(envelope);
    contact_ = new QLineEdit(contactRow);
    contact_->setObjectName(QStringLiteral("feedbackContact"));
    contact_->setPlaceholderText(QStringLiteral("Email (optional, if you'd like a reply)"));
    contact_->setFrame(false);
    // The style's placeholder (its text at half alpha) is below 4.5:1 on a light field: the grey it
    // shows, made readable.
    QPalette contactColours = contact_->palette();
    const QColor base = contactColours.color(QPalette::Base);
    const QColor faint = contactColours.color(QPalette::PlaceholderText);
    contactColours.setColor(QPalette::PlaceholderText, Brand::readableOn(Brand::over(faint, base), base));
    contact_->setPalette(contactColours);
    contact_->setText(QString::fromStdString(Feedback::contactEmail()));
    contactLayout->addWidget(contact_);
    bodyColumn->addWidget(contactRow);

    banner_ = new QLabel(body);
    banner_->setObjectName(QStringLiteral("feedbackError"));
    banner_->setWordWrap(true);
    banner_->setContentsMargins(12, 12, 12, 12);
    banner_->setStyleSheet(
        QStringLiteral("QLabel { background: rgba(255,149,0,0.12); border-radius: 12px; }"));
    banner_->hide();
    bodyColumn->addWidget(banner_);
    bodyColumn->addStretch(1);
    scroll->setWidget(body);
    column->addWidget(scroll, 1);

    auto* footer = new QWidget(form);
    auto* footerColumn = new QVBoxLayout(footer);
    footerColumn->setContentsMargins(20, 12, 20, 12);
    footerColumn->setSpacing(6);
    send_ = new QPushButton(footer);
    send_->setObjectName(QStringLiteral("feedbackSend"));
    send_->setMinimumHeight(36);
    connect(send_, &QPushButton::clicked, this, &FeedbackView::submit);
    // While a send runs, a small spinner turns beside "Sending…".
    spin_ = new QTimer(this);
    spin_->setInterval(80);
    connect(spin_, &QTimer::timeout, this, [this] {
        spinStep_ = (spinStep_ + 1) % 12;
        paintSpinner();
    });
    hint_ = new QLabel(footer);
    hint_->setObjectName(QStringLiteral("feedbackHint"));
    hint_->setAlignment(Qt::AlignCenter);
    Brand::setQuietInk(hint_);
    // The button stays where it is when the hint goes.
    QSizePolicy keep = hint_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    hint_->setSizePolicy(keep);
    footerColumn->addWidget(send_);
    footerColumn->addWidget(hint_);
    column->addWidget(footer);
    return form;
}

double sealSpring(double seconds)
{
    return spring(seconds, 0.45, 0.6, sealSpringSeconds);
}

double intentSpring(double seconds)
{
    return spring(seconds, 0.3, 0.75, intentSpringSeconds);
}

double spring(double seconds, double response, double damping, double rest)
{
    if (seconds <= 0)
        return 0;
    if (seconds >= rest)
        return 1;
    // An under-damped spring from 0 towards 1: angular frequency 2π / response.
    const double omega = 2 * M_PI / response;
    const double decay = damping * omega;
    const double ringing = omega * std::sqrt(1 - damping * damping);
    return 1 - std::exp(-decay * seconds) * (std::cos(ringing * seconds) + decay / ringing * std::sin(ringing * seconds));
}

// The seal on the thank-you card: a tinted disc with the check, scaled about its centre and faded
// by its entrance progress.
class FeedbackView::Seal final : public QWidget {
public:
    Seal(const QColor& accent, QWidget* parent)
        : QWidget(parent)
        , accent_(accent)
    {
        setObjectName(QStringLiteral("feedbackSeal"));
        setFixedSize(96, 96);
        setAccessibleName(QStringLiteral("Sent"));
    }
    double progress() const { return progress_; }
    void setProgress(double progress)
    {
        progress_ = progress;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(std::clamp(progress_, 0.0, 1.0));
        const double scale = 0.4 + 0.6 * progress_;
        p.translate(width() / 2.0, height() / 2.0);
        p.scale(scale, scale);
        p.translate(-width() / 2.0, -height() / 2.0);
        QColor disc = accent_;
        disc.setAlphaF(0.12f);
        p.setPen(Qt::NoPen);
        p.setBrush(disc);
        p.drawEllipse(rect());
        QFont glyph = font();
        glyph.setPixelSize(46);
        glyph.setWeight(QFont::DemiBold);
        p.setFont(glyph);
        p.setPen(accent_);
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("\u2714"));
    }

private:
    QColor accent_;
    double progress_ = 0;
};

QWidget* FeedbackView::makeSuccess()
{
    auto* card = new QWidget(this);
    card->setObjectName(QStringLiteral("feedbackSuccess"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(0);
    auto* top = new QHBoxLayout;
    top->addStretch(1);
    top->addWidget(closeButton(card, this));
    column->addLayout(top);
    column->addStretch(1);
    auto* middle = new QVBoxLayout;
    middle->setSpacing(18);
    seal_ = new Seal(accent_, card);
    middle->addWidget(seal_, 0, Qt::AlignHCenter);
    auto* thanks = new QLabel(QStringLiteral("Thank you!"), card);
    QFont bold = thanks->font();
    bold.setPointSizeF(bold.pointSizeF() * 1.5);
    bold.setBold(true);
    thanks->setFont(bold);
    thanks->setAlignment(Qt::AlignCenter);
    thanksLine_ = new QLabel(card);
    thanksLine_->setAlignment(Qt::AlignCenter);
    Brand::setQuietInk(thanksLine_);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    texts->addWidget(thanks);
    texts->addWidget(thanksLine_);
    middle->addLayout(texts);
    chip_ = new QPushButton(card);
    chip_->setObjectName(QStringLiteral("feedbackCode"));
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setBold(true);
    mono.setPointSizeF(font().pointSizeF() * 1.25);
    chip_->setFont(mono);
    chip_->setLayoutDirection(Qt::RightToLeft); // the code, then its copy symbol
    chip_->setStyleSheet(QStringLiteral("QPushButton { padding: 10px 18px; border-radius: 18px; "
                                        "border: 1px solid rgba(128,128,128,0.3); }"));
    connect(chip_, &QPushButton::clicked, this, [this] {
        if (code_)
            copyCode(*code_);
    });
    middle->addWidget(chip_, 0, Qt::AlignHCenter);
    next_ = new QLabel(card);
    next_->setWordWrap(true);
    next_->setAlignment(Qt::AlignCenter);
    Brand::setQuietInk(next_);
    next_->setContentsMargins(28, 0, 28, 0);
    middle->addWidget(next_);
    note_ = new QLabel(card);
    note_->setObjectName(QStringLiteral("feedbackNote"));
    note_->setWordWrap(true);
    note_->setAlignment(Qt::AlignCenter);
    Brand::setQuietInk(note_);
    note_->setContentsMargins(28, 0, 28, 0);
    note_->hide();
    middle->addWidget(note_);
    column->addLayout(middle);
    column->addStretch(1);
    auto* done = new QPushButton(QStringLiteral("Done"), card);
    done->setObjectName(QStringLiteral("feedbackDone"));
    done->setMinimumHeight(36);
    done->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; font-weight: 600; "
                                       "border-radius: 8px; }")
                            .arg(accent_.name(), accentLabel(accent_).name()));
    connect(done, &QPushButton::clicked, this, &FeedbackView::dismissRequested);
    column->addWidget(done);
    return card;
}

QWidget* FeedbackView::successCard() const
{
    return stack_->widget(1);
}

double FeedbackView::successOpacity() const
{
    const auto* fade = qobject_cast<QGraphicsOpacityEffect*>(successCard()->graphicsEffect());
    return fade ? fade->opacity() : 1.0;
}

double FeedbackView::sealProgress() const
{
    return seal_->progress();
}

void FeedbackView::playEntrance()
{
    if (entered_)
        return;
    entered_ = true;
    // The card replaces the form by fading in; the effect goes once it is fully in.
    auto* fade = new QGraphicsOpacityEffect(successCard());
    fade->setOpacity(0);
    successCard()->setGraphicsEffect(fade);
    auto* fadeIn = new QPropertyAnimation(fade, "opacity", fade);
    fadeIn->setDuration(successFadeMs);
    fadeIn->setStartValue(0.0);
    fadeIn->setEndValue(1.0);
    fadeIn->setEasingCurve(QEasingCurve::OutCubic);
    connect(fadeIn, &QPropertyAnimation::finished, this, [card = QPointer<QWidget>(successCard())] {
        if (card)
            card->setGraphicsEffect(nullptr);
    });
    fadeIn->start();
    // The seal grows from 0.4 of its size and fades in on the spring.
    auto* spring = new QVariantAnimation(seal_);
    spring->setDuration(int(sealSpringSeconds * 1000));
    spring->setStartValue(0.0);
    spring->setEndValue(sealSpringSeconds);
    connect(spring, &QVariantAnimation::valueChanged, seal_,
        [seal = seal_](const QVariant& at) { seal->setProgress(sealSpring(at.toDouble())); });
    connect(spring, &QVariantAnimation::finished, seal_, [seal = seal_] { seal->setProgress(1); });
    spring->start(QAbstractAnimation::DeleteWhenStopped);
}

QToolButton* FeedbackView::intentCard(FeedbackIntent intent) const
{
    return cards_[indexOf(intent)];
}

void FeedbackView::setIntent(FeedbackIntent intent)
{
    // The newly picked card's highlight comes in on its spring.
    if (intent != intent_) {
        highlightSpring_->stop();
        highlight_ = 0;
        highlightSpring_->start();
    }
    intent_ = intent;
    refresh();
}

bool FeedbackView::hasMessage() const
{
    return !trimmed(message_->toPlainText()).isEmpty();
}

void FeedbackView::refreshCards()
{
    const QColor onAccent = accentLabel(accent_);
    // The picked card's fill and border grow in with its highlight; the spring's swing past 1
    // widens the border a little before it rests.
    const double grown = std::clamp(highlight_, 0.0, 1.0);
    for (int i = 0; i < 3; ++i) {
        const bool selected = kIntents[i] == intent_;
        const IntentTexts own = intentTexts(kIntents[i]);
        cards_[i]->setChecked(selected);
        cards_[i]->setText(symbolOf(kIntents[i]) + QStringLiteral("\n") + own.title);
        cards_[i]->setAccessibleName(own.accessibilityLabel);
        cards_[i]->setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
        QColor fill = accent_;
        fill.setAlphaF(float(grown));
        cards_[i]->setStyleSheet(
            QStringLiteral("QToolButton { padding: 12px 0; border-radius: 14px; border: %1px solid %2; "
                           "font-weight: %3; } QToolButton:checked { background: %4; color: %5; }")
                .arg(selected ? QString::number(1 + 0.5 * std::max(highlight_, 0.0), 'f', 2)
                              : QStringLiteral("1"),
                    selected ? rgba(accent_, 0.2 + 0.5 * grown) : QStringLiteral("rgba(128,128,128,0.2)"),
                    selected ? QStringLiteral("600") : QStringLiteral("400"), rgba(fill, fill.alphaF()),
                    (grown > 0.5 ? onAccent : palette().color(QPalette::ButtonText)).name()));
    }
}

void FeedbackView::refresh()
{
    const IntentTexts texts = intentTexts(intent_);
    const QColor onAccent = accentLabel(accent_);
    refreshCards();
    placeholder_->setText(texts.placeholder);
    placeholder_->setVisible(message_->toPlainText().isEmpty());
    send_->setText(sending_ ? QStringLiteral("Sending\u2026") : QStringLiteral("Send"));
    send_->setEnabled(!sending_ && hasMessage());
    if (sending_ && !spin_->isActive())
        spin_->start();
    else if (!sending_)
        spin_->stop();
    paintSpinner();
    send_->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; font-weight: 600; border-radius: 8px; } "
                       "QPushButton:disabled { background: %3; }")
            .arg(accent_.name(), onAccent.name(), rgba(accent_, 0.45)));
    hint_->setText(texts.hint);
    hint_->setAccessibleName(QStringLiteral("Send is unavailable. ") + texts.hint);
    hint_->setVisible(!hasMessage() && !sending_);
    banner_->setText(QStringLiteral("\u26A0 ") + errorText_.value_or(QString()));
    banner_->setVisible(errorText_.has_value());
    thanksLine_->setText(QStringLiteral("Your ") + texts.noun + QStringLiteral(" is in."));
    next_->setText(texts.whatHappensNext);
    note_->setText(QStringLiteral("\u26A0 ") + screenshotNote_.value_or(QString()));
    note_->setAccessibleName(screenshotNote_.value_or(QString()));
    note_->setVisible(screenshotNote_.has_value());
    if (code_) {
        chip_->setText(*code_);
        paintChipSymbol();
        chip_->setAccessibleName(QStringLiteral("Copy reference code ") + *code_);
    }
    stack_->setCurrentIndex(code_ ? 1 : 0);
    if (code_)
        playEntrance();
}

void FeedbackView::paintSpinner()
{
    if (!sending_) {
        send_->setIcon(QIcon());
        return;
    }
    // Drawn on the accent as the label is, at the device's pixel ratio.
    const qreal ratio = devicePixelRatioF();
    const int side = 16;
    QPixmap frame(QSize(side, side) * ratio);
    frame.setDevicePixelRatio(ratio);
    frame.fill(Qt::transparent);
    QPainter p(&frame);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(side / 2.0, side / 2.0);
    p.rotate(spinStep_ * 30);
    QPen pen(accentLabel(accent_), 1.8);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.drawArc(QRectF(-6, -6, 12, 12), 90 * 16, -270 * 16);
    p.end();
    send_->setIconSize(QSize(side, side));
    QIcon icon;
    icon.addPixmap(frame, QIcon::Normal);
    icon.addPixmap(frame, QIcon::Disabled); // the button is disabled while it sends
    send_->setIcon(icon);
}

void FeedbackView::submit()
{
    if (sending_ || code_)
        return;
    sending_ = true;
    errorText_.reset();
    refresh();
    const std::string message = trimmed(message_->toPlainText()).toStdString();
    const std::string contact = trimmed(contact_->text()).toStdString();
    std::optional<QByteArray> snapshot;
    if (screenshot_ && attach_ && attach_->isChecked())
        snapshot = screenshot_;
    const FeedbackIntent intent = intent_;
    // Not tied to the form: closing it does not stop the send, the result then lands nowhere.
    auto task = [](QPointer<FeedbackView> self, FeedbackIntent intent, std::string message,
                    std::string contact, std::optional<QByteArray> snapshot) -> QCoro::Task<void> {
        std::string url;
        std::optional<std::string> uploadError;
        if (snapshot) {
            const ScreenshotUpload upload
                = co_await Feedback::uploadScreenshotResult(*snapshot, QStringLiteral("image/jpeg"));
            if (upload.url)
                url = *upload.url;
            else
                uploadError = upload.error->summary();
        }
        const auto code = co_await Feedback::send(intent, message, contact, url, uploadError);
        if (!self)
            co_return;
        self->sending_ = false;
        self->screenshotNote_.reset();
        if (code && uploadError)
            self->screenshotNote_ = QStringLiteral("Screenshot didn't upload; your words were sent.");
        if (code)
            self->code_ = QString::fromStdString(*code);
        else
            self->errorText_ = QStringLiteral("Couldn't send. Check your connection and try again.");
        self->refresh();
        emit self->sendFinished();
    }(QPointer<FeedbackView>(this), intent, message, contact, snapshot);
    (void)task;
}

void FeedbackView::copyCode(const QString& code)
{
    auto board = board_ ? board_ : platform::systemPasteboard();
    if (board)
        board->write({ { std::string(platform::Pasteboard::plainTextType), code.toStdString() } });
    copiedCode_ = true;
    fadeCheck(1);
    refresh();
    copiedReset_->start();
}

void FeedbackView::fadeCheck(double to)
{
    checkFade_->stop();
    checkFade_->setStartValue(check_);
    checkFade_->setEndValue(to);
    checkFade_->start();
}

void FeedbackView::paintChipSymbol()
{
    // The copy symbol in the secondary colour and the check in the accent, cross-faded by check_.
    const int side = chip_->fontMetrics().height();
    const qreal ratio = chip_->devicePixelRatioF();
    QPixmap symbol(QSize(side, side) * ratio);
    symbol.setDevicePixelRatio(ratio);
    symbol.fill(Qt::transparent);
    QPainter p(&symbol);
    p.setRenderHint(QPainter::Antialiasing);
    QFont glyph = chip_->font();
    glyph.setFamily(QString());
    p.setFont(glyph);
    const QRect box(0, 0, side, side);
    p.setOpacity(1 - check_);
    p.setPen(palette().color(QPalette::PlaceholderText));
    p.drawText(box, Qt::AlignCenter, QStringLiteral("\u2750"));
    p.setOpacity(check_);
    p.setPen(accent_);
    p.drawText(box, Qt::AlignCenter, QStringLiteral("\u2713"));
    p.end();
    chip_->setIcon(QIcon(symbol));
    chip_->setIconSize(QSize(side, side));
}

} // namespace kovra::feedback
