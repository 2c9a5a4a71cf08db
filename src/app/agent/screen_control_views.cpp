#include "app/agent/screen_control_views.h"

#include "platform/native_window_frame.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace kovra {

namespace ScreenControlStyle {

QColor accent()
{
    return QColor::fromRgbF(0.62f, 0.55f, 1.0f, 1.0f);
}
QColor ground()
{
    return QColor::fromRgbF(0.07f, 0.065f, 0.09f, 0.97f);
}
QColor edge()
{
    return QColor::fromRgbF(1, 1, 1, 0.1f);
}
QColor ink()
{
    return QColor::fromRgbF(0.96f, 0.95f, 0.98f, 1.0f);
}
QColor muted()
{
    return QColor::fromRgbF(0.78f, 0.76f, 0.84f, 1.0f);
}
QColor faint()
{
    return QColor::fromRgbF(0.58f, 0.56f, 0.64f, 1.0f);
}

QLabel* wordmark(QWidget* parent)
{
    auto* label = new QLabel(QStringLiteral("KOVRA"), parent);
    QFont font = label->font();
    font.setPixelSize(11);
    font.setWeight(QFont::Black);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 5);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("font-size: 11px; font-weight: 900; letter-spacing: 5px; color: %1; "
                                        "background: transparent;")
                             .arg(accent().name()));
    return label;
}

QString minutes(long long s)
{
    if (s < 90)
        return QString::number(std::max(s, 0LL)) + QStringLiteral(" s left");
    return QString::number(std::llround(double(s) / 60.0)) + QStringLiteral(" min left");
}

} // namespace ScreenControlStyle

namespace {

QLabel* textLabel(
    const QString& text, qreal points, QFont::Weight weight, const QColor& colour, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText); // an agent's words are shown as written, never as markup
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    QFont font = label->font();
    // Sizes are the screen's points: pixels at scale 1.
    font.setPixelSize(int(std::lround(points)));
    font.setWeight(weight);
    label->setFont(font);
    // The app's style sheet sets label fonts; this one is the panel's own.
    label->setStyleSheet(
        QStringLiteral("font-size: %1px; font-weight: %2; color: %3; background: transparent;")
            .arg(points)
            .arg(int(weight))
            .arg(colour.name(QColor::HexArgb)));
    return label;
}

class PersonOnlyAccessible final : public QAccessibleWidget {
public:
    explicit PersonOnlyAccessible(QWidget* w)
        : QAccessibleWidget(w, QAccessible::Button)
    {
    }
    QStringList actionNames() const override { return {}; }
    void doAction(const QString&) override { }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return static_cast<QAbstractButton*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* personOnlyFactory(const QString& className, QObject* object)
{
    if (className == QLatin1String("kovra::PersonOnlyButton") && object && object->isWidgetType())
        return new PersonOnlyAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

void installPersonOnlyAccessibility()
{
    static bool installed = false;
    if (!installed) {
        installed = true;
        QAccessible::installFactory(personOnlyFactory);
    }
}

PersonOnlyButton::PersonOnlyButton(const QString& title, bool isPrimary, QWidget* parent)
    : QPushButton(title, parent)
    , primary(isPrimary)
{
    installPersonOnlyAccessibility();
    setFlat(true);
    setFocusPolicy(Qt::NoFocus);
    setAutoDefault(false);
    setDefault(false);
    setPixels(13);
    setCursor(Qt::PointingHandCursor);
}

void PersonOnlyButton::setPixels(int size)
{
    pixels = size;
    setStyleSheet(QStringLiteral("font-size: %1px; font-weight: %2; border: none; background: transparent;")
                      .arg(size)
                      .arg(primary ? 600 : 400));
}

QSize PersonOnlyButton::sizeHint() const
{
    QFont f = font();
    f.setPixelSize(pixels);
    f.setWeight(primary ? QFont::DemiBold : QFont::Normal);
    const QFontMetricsF m(f);
    return { int(std::ceil(m.horizontalAdvance(text()))) + 28, pixels + 15 };
}

void PersonOnlyButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath pill;
    pill.addRoundedRect(r, r.height() / 2, r.height() / 2);
    if (primary) {
        QColor fill = ScreenControlStyle::accent();
        fill.setAlphaF(isDown() ? 0.8f : 1.0f);
        p.fillPath(pill, fill);
        p.setPen(QColor::fromRgbF(0.08f, 0.06f, 0.16f, 1));
    } else {
        p.fillPath(pill, QColor::fromRgbF(1, 1, 1, isDown() ? 0.16f : 0.09f));
        p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.14f), 1));
        p.drawPath(pill);
        p.setPen(ScreenControlStyle::ink());
    }
    QFont f = font();
    f.setPixelSize(pixels);
    f.setWeight(primary ? QFont::DemiBold : QFont::Normal);
    p.setFont(f);
    p.drawText(rect(), Qt::AlignCenter, text());
}

void PersonOnlyButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        pressXTime_ = std::uint32_t(event->timestamp());
    QPushButton::mousePressEvent(event);
}

void PersonOnlyButton::mouseReleaseEvent(QMouseEvent* event)
{
    current_ = Release { event->button(), std::uint32_t(event->timestamp()),
        event->button() == Qt::LeftButton ? pressXTime_ : std::nullopt,
        rect().contains(event->position().toPoint()) };
    if (event->button() == Qt::LeftButton)
        pressXTime_.reset();
    QPushButton::mouseReleaseEvent(event);
    current_.reset();
}

void PersonOnlyButton::keyPressEvent(QKeyEvent* event)
{
    event->ignore(); // a key never presses it
}

ConsentView::ConsentView(const QString& requester, const QString& reason, int minutes, QWidget* parent)
    : QWidget(parent)
{
    auto* mark = ScreenControlStyle::wordmark(this);
    mark->adjustSize();
    mark->move(22, 16);
    auto* line = new QWidget(this);
    line->setAutoFillBackground(true);
    QPalette lp = line->palette();
    QColor accentLine = ScreenControlStyle::accent();
    accentLine.setAlphaF(0.45f);
    lp.setColor(QPalette::Window, accentLine);
    line->setPalette(lp);
    line->setGeometry(22, mark->geometry().bottom() + 1 + 5, 34, 1);
    auto* title = textLabel(consentTitle(requester), 16, QFont::DemiBold, ScreenControlStyle::ink(), this);
    const int width = 440 - 44;
    title->setFixedWidth(width);
    // Two lines at most: a long name gives way.
    const QFontMetrics titleMetrics(title->font());
    for (int room = width; room > 40; room -= 20) {
        const QRect needs
            = titleMetrics.boundingRect(QRect(0, 0, width, 1000), Qt::TextWordWrap, title->text());
        if (needs.height() <= 2 * titleMetrics.lineSpacing())
            break;
        title->setText(consentTitle(titleMetrics.elidedText(requester.simplified(), Qt::ElideRight, room)));
    }
    title->adjustSize();
    title->move(22, line->geometry().bottom() + 1 + 12);
    auto* detail = textLabel(
        requester + QStringLiteral(": ") + reason, 13, QFont::Normal, ScreenControlStyle::muted(), this);
    detail->setFixedWidth(width);
    detail->setMaximumHeight(QFontMetrics(detail->font()).lineSpacing() * 2);
    detail->adjustSize();
    detail->move(22, title->geometry().bottom() + 1 + 6);
    auto* hint
        = textLabel(QStringLiteral("You stay in charge. Move the mouse, click or press any key and control "
                                   "comes straight back to you."),
            11.5, QFont::Normal, ScreenControlStyle::faint(), this);
    hint->setFixedWidth(width);
    hint->adjustSize();
    hint->move(22, detail->geometry().bottom() + 1 + 8);
    // X11 lets every program of the session answer a window of another: the person is told so.
    auto* anyProgram = textLabel(QStringLiteral("Other programs running in this session can answer this "
                                                "panel too: allow only if you trust what runs here."),
        11.5, QFont::Normal, ScreenControlStyle::muted(), this);
    anyProgram->setFixedWidth(width);
    anyProgram->adjustSize();
    anyProgram->move(22, hint->geometry().bottom() + 1 + 6);
    // Room for two lines, empty until a click comes too soon.
    notice = textLabel(QString(), 11.5, QFont::DemiBold, ScreenControlStyle::accent(), this);
    notice->setFixedWidth(width);
    notice->setFixedHeight(2 * QFontMetrics(notice->font()).lineSpacing());
    notice->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    notice->move(22, anyProgram->geometry().bottom() + 1 + 6);
    allow = new PersonOnlyButton(
        QStringLiteral("Allow for ") + QString::number(minutes) + QStringLiteral(" min"), true, this);
    allow->setObjectName(QStringLiteral("kovra.screenControl.allow"));
    allow->resize(allow->sizeHint());
    // As tall as its texts need, 206 at least.
    const int height = std::max(206, notice->geometry().bottom() + 1 + 6 + allow->height() + 16);
    setFixedSize(440, height);
    allow->move(440 - 18 - allow->width(), height - 16 - allow->height());
    deny = new PersonOnlyButton(QStringLiteral("Not now"), false, this);
    deny->setObjectName(QStringLiteral("kovra.screenControl.deny"));
    deny->resize(deny->sizeHint());
    deny->move(allow->x() - 8 - deny->width(), allow->y() + (allow->height() - deny->height()) / 2);
    countdown = textLabel(QString(), 11, QFont::Normal, ScreenControlStyle::faint(), this);
    countdown->setWordWrap(false);
    countdown->setFixedWidth(std::max(10, deny->x() - 22 - 8));
    countdown->setFixedHeight(countdown->fontMetrics().height());
    countdown->move(22, allow->y() + (allow->height() - countdown->height()) / 2);
}

void ConsentView::setCountdown(long long seconds)
{
    countdown->setText(QStringLiteral("Declines by itself in ") + QString::number(std::max(0LL, seconds))
        + QStringLiteral(" s"));
}

void ConsentView::showTooSoon()
{
    notice->setText(QStringLiteral("That click came too soon after this panel appeared, moved or was "
                                   "covered. Wait a moment, then click again."));
}

void ConsentView::showCovered()
{
    notice->setText(QStringLiteral("Another window lies over this panel: a click on it does not count "
                                   "until the panel has been in sight a moment."));
}

void ConsentView::showPointerMoved()
{
    notice->setText(QStringLiteral("A program moved the pointer here, not your hand. Move the mouse "
                                   "onto the button you mean, then click again."));
}

void ConsentView::showDeviceChanged()
{
    notice->setText(QStringLiteral("A program changed the settings of your pointing device while "
                                   "this panel was up, so its clicks do not count here."));
}

void ConsentView::showCursorHidden()
{
    notice->setText(QStringLiteral("A program has hidden the pointer: the arrow you see may be one it "
                                   "draws. Clicks do not count here until it shows the pointer again."));
}

void ConsentView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    platform::paintWindowCard(
        p, rect(), 14, ScreenControlStyle::ground(), QPen(ScreenControlStyle::edge(), 1));
}

QString agentName(const QString& requester)
{
    const QString who = requester.simplified();
    return who.isEmpty() ? QStringLiteral("An agent") : who;
}

QString consentTitle(const QString& requester)
{
    return agentName(requester) + QStringLiteral(" would like to use your mouse and keyboard");
}

QString controlBarStatus(const QString& requester, long long secondsLeft)
{
    return agentName(requester) + QStringLiteral(" is in control \u00b7 ")
        + ScreenControlStyle::minutes(secondsLeft);
}

namespace {

int statusWidth(const QLabel* status, const QString& text)
{
    return status->fontMetrics().horizontalAdvance(text) + 2;
}

} // namespace

int ControlBarView::wholeWidth() const
{
    const int left = dot->geometry().right() + 1 + 8;
    return left + statusWidth(status, shown_) + 10 + hint->width() + 10 + stop->width() + 10;
}

ControlBarView::ControlBarView(const QString& requester, QWidget* parent)
    : QWidget(parent)
{
    setFixedHeight(40);
    setMinimumWidth(200);
    auto* mark = ScreenControlStyle::wordmark(this);
    mark->adjustSize();
    mark->move(16, (40 - mark->height()) / 2);
    dot = new QWidget(this);
    dot->setAutoFillBackground(true);
    QPalette dp = dot->palette();
    dp.setColor(QPalette::Window, ScreenControlStyle::accent());
    dot->setPalette(dp);
    dot->setGeometry(mark->geometry().right() + 1 + 10, 16, 8, 8);
    stop = new PersonOnlyButton(QStringLiteral("Stop"), true, this);
    stop->setObjectName(QStringLiteral("kovra.screenControl.stop"));
    stop->setPixels(12);
    stop->resize(stop->sizeHint());
    hint = textLabel(
        QStringLiteral("move the mouse to take over"), 11, QFont::Normal, ScreenControlStyle::faint(), this);
    hint->setWordWrap(false);
    hint->adjustSize();
    status = textLabel(QString(), 12.5, QFont::Medium, ScreenControlStyle::ink(), this);
    status->setWordWrap(false);
    status->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    resize(720, 40);
    layOut();
    update(requester, 0);
}

void ControlBarView::resizeEvent(QResizeEvent*)
{
    layOut();
}

// Stop at the right end, the hint before it while the status keeps 160 px, the status between the
// dot and them.
void ControlBarView::layOut()
{
    stop->move(width() - 10 - stop->width(), (40 - stop->height()) / 2);
    const int left = dot->geometry().right() + 1 + 8;
    const int hintX = stop->x() - 10 - hint->width();
    // The hint gives way before the status is shortened.
    const bool hintFits = hintX - 10 - left >= std::max(160, statusWidth(status, shown_));
    hint->setHidden(returned_ || !hintFits);
    hint->move(hintX, (40 - hint->height()) / 2);
    const int right = returned_ ? width() - 10 : hintFits ? hintX - 10 : stop->x() - 10;
    status->setGeometry(left, 0, std::max(10, right - left), 40);
    if (!returned_)
        status->setText(status->fontMetrics().elidedText(shown_, Qt::ElideMiddle, status->width()));
}

void ControlBarView::update(const QString& requester, long long secondsLeft)
{
    shown_ = controlBarStatus(requester, secondsLeft);
    if (returned_)
        status->setText(status->fontMetrics().elidedText(shown_, Qt::ElideMiddle, status->width()));
    else
        layOut(); // the hint may give way to the new text
    status->setToolTip(shown_);
    status->setAccessibleName(shown_);
}

void ControlBarView::startPulse()
{
    auto* effect = new QGraphicsOpacityEffect(dot);
    dot->setGraphicsEffect(effect);
    pulse_ = new QPropertyAnimation(effect, "opacity", this);
    pulse_->setStartValue(1.0);
    pulse_->setEndValue(0.35);
    pulse_->setDuration(900);
    pulse_->setEasingCurve(QEasingCurve::InOutSine);
    pulse_->setLoopCount(-1);
    // Reversing: forward then back, repeated.
    connect(pulse_, &QAbstractAnimation::currentLoopChanged, this, [this](int loop) {
        pulse_->setDirection(loop % 2 ? QAbstractAnimation::Backward : QAbstractAnimation::Forward);
    });
    pulse_->start();
}

void ControlBarView::showReturned(const QString& text)
{
    returned_ = true;
    status->setText(text);
    status->setAccessibleName(text);
    QPalette dp = dot->palette();
    dp.setColor(QPalette::Window, QColor(52, 199, 89));
    dot->setPalette(dp);
    if (pulse_) {
        pulse_->stop();
        pulse_->deleteLater();
        pulse_ = nullptr;
    }
    dot->setGraphicsEffect(nullptr);
    stop->hide();
    hint->hide();
    layOut();
}

void ControlBarView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QColor stroke = ScreenControlStyle::accent();
    stroke.setAlphaF(0.55f);
    platform::paintWindowCard(p, rect(), height() / 2.0, ScreenControlStyle::ground(), QPen(stroke, 1));
}

QRect floatingFrame(const QRect& area, QSize size, int edgeInset, bool bottom)
{
    if (area.width() > 2 * edgeInset)
        size.setWidth(std::min(size.width(), area.width() - 2 * edgeInset));
    const int x = area.x() + (area.width() - size.width()) / 2;
    const int y = bottom ? area.y() + area.height() - edgeInset - size.height() : area.y() + edgeInset;
    return { QPoint(x, y), size };
}

QWidget* floatingPanel(QSize size, int edgeInset, bool bottom)
{
    QRect area(0, 0, 1440, 900);
    const auto screens = QGuiApplication::screens();
    if (!screens.isEmpty())
        area = screens.front()->availableGeometry();
    else if (QGuiApplication::primaryScreen())
        area = QGuiApplication::primaryScreen()->availableGeometry();
    auto* panel = new QWidget(nullptr,
        Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
            | Qt::NoDropShadowWindowHint);
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setGeometry(floatingFrame(area, size, edgeInset, bottom));
    return panel;
}

} // namespace kovra
