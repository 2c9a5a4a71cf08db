#include "app/ui/menubar/menubar_toast.h"

#include "app/shell/brand.h"
#include "app/shell/theme_store.h"
#include "app/ui/menubar/menubar_panel_anchor.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainterPath>
#include <QParallelAnimationGroup>
#include <QPolygon>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kovra {

namespace {
constexpr double kAnchorInset = 304;
constexpr double kMargin = 8;
constexpr double kFallbackInset = 40;
constexpr double kCaretMin = 18;
constexpr double kCaretMax = 312;
constexpr int kCaretW = 16;
constexpr int kCaretH = 7;
constexpr double kGap = 4;
constexpr int kSlide = 6;
constexpr double kMaxSeconds = 86400;
} // namespace

NoticePlacement noticePlacement(const std::optional<QRectF>& anchor, const QRectF& visible)
{
    // y up: a QRectF's bottom() is its top edge.
    const double x = anchor ? anchor->center().x() : visible.right() - kFallbackInset;
    double left = std::max(x - kAnchorInset, visible.left() + kMargin);
    left = std::min(left, visible.right() - MenuBarToast::kWidth - kMargin);
    const double caretX = std::clamp(x - left, kCaretMin, kCaretMax);
    const double top = (anchor ? anchor->top() : visible.bottom()) - kGap;
    return { left, top, caretX };
}

double toastSeconds(const QByteArray& text, double fallback)
{
    if (text.isNull())
        return fallback;
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value) || value <= 0)
        return fallback;
    return std::min(value, kMaxSeconds);
}

std::optional<QRect> clearOfWindows(const QRect& frame, const std::vector<QRect>& windows, const QRect& screen)
{
    const auto uncovered = [&](const QRect& place) {
        return std::none_of(windows.begin(), windows.end(), [&](const QRect& w) { return w.intersects(place); });
    };
    const auto free = [&](const QRect& place) { return screen.contains(place) && uncovered(place); };
    if (uncovered(frame))
        return frame;
    int below = screen.top();
    int left = screen.right();
    int right = screen.left();
    for (const QRect& w : windows)
        if (w.intersects(frame)) {
            below = std::max(below, w.bottom() + 1);
            left = std::min(left, w.left());
            right = std::max(right, w.right() + 1);
        }
    const int gap = static_cast<int>(kMargin);
    const QRect candidates[] = {
        frame.translated(0, below + gap - frame.top()),
        frame.translated(left - gap - frame.width() - frame.left(), 0),
        frame.translated(right + gap - frame.left(), 0),
    };
    for (const QRect& place : candidates)
        if (free(place))
            return place;
    return std::nullopt;
}

namespace {

// The app's own windows a notice must not cover: every visible top-level window but the notice,
// menus and tool tips.
std::vector<QRect> ownWindows(const QWidget* notice)
{
    std::vector<QRect> out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w == notice || !w->isVisible() || w->isMinimized())
            continue;
        const Qt::WindowType type = w->windowType();
        if (type == Qt::Popup || type == Qt::ToolTip)
            continue;
        out.push_back(w->frameGeometry());
    }
    return out;
}

// The notice's frame (global, y down) for a card `height` pixels high under `anchorDown` (none:
// the fallback near the top right of the primary screen), and the caret's apex from its left
// edge; none when there is no screen.
std::optional<std::pair<QRect, int>> noticeFrame(const std::optional<QRect>& anchorDown, int height)
{
    // The screen: the first whose frame meets the anchor, else the primary one.
    QScreen* screen = nullptr;
    if (anchorDown) {
        for (QScreen* s : QGuiApplication::screens()) {
            if (s->geometry().intersects(*anchorDown)) {
                screen = s;
                break;
            }
        }
    }
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    const QRect primary = QGuiApplication::primaryScreen()->geometry();
    const double primaryHeight = primary.y() + primary.height();
    std::optional<QRectF> anchorUp;
    if (anchorDown)
        anchorUp = toYUp(QRectF(*anchorDown), primaryHeight);
    const NoticePlacement place
        = noticePlacement(anchorUp, toYUp(QRectF(screen->availableGeometry()), primaryHeight));
    const QRectF finalUp(place.left, place.top - height, MenuBarToast::kWidth, height);
    return std::pair { toYDown(finalUp, primaryHeight).toRect(), static_cast<int>(place.caretX) };
}

// The notice's window: a frameless tool window kept above the others that takes no focus; its
// shape is the card with the caret on top.
class NoticeWindow : public QWidget {
public:
    std::function<void(bool)> onHover;

    NoticeWindow()
        : QWidget(nullptr,
            Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
    {
        setObjectName(QStringLiteral("kovra.access.menuBarNotice"));
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_DeleteOnClose);
        setFocusPolicy(Qt::NoFocus);
        setFixedWidth(MenuBarToast::kWidth);
        // The caret is the window's own background showing through the mask: the card's colour.
        QPalette card = palette();
        card.setColor(QPalette::Window, Brand::card());
        setPalette(card);
        setAutoFillBackground(true);
    }

    void shape(int caretX)
    {
        // The card's rounded corners cut out too: without a compositor what lies outside the mask
        // would show the window's own (light) background.
        QPainterPath card;
        card.addRoundedRect(QRectF(0, kCaretH - 1, width(), height() - kCaretH + 1), 11, 11);
        QRegion region(card.toFillPolygon().toPolygon());
        QPolygon caret;
        caret << QPoint(caretX - kCaretW / 2, kCaretH) << QPoint(caretX, 0)
              << QPoint(caretX + kCaretW / 2, kCaretH);
        setMask(region.united(QRegion(caret)));
    }

protected:
    void enterEvent(QEnterEvent* event) override
    {
        if (onHover)
            onHover(true);
        QWidget::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override
    {
        if (onHover)
            onHover(false);
        QWidget::leaveEvent(event);
    }
};

} // namespace

MenuBarToast& MenuBarToast::shared()
{
    static MenuBarToast* toast = new MenuBarToast();
    return *toast;
}

MenuBarToast::MenuBarToast()
{
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { dismiss(true); });
    follow_.setInterval(100);
    connect(&follow_, &QTimer::timeout, this, &MenuBarToast::followAnchor);
}

void MenuBarToast::keepClear()
{
    auto* window = static_cast<NoticeWindow*>(window_.data());
    if (!window)
        return;
    QScreen* screen = QGuiApplication::screenAt(resting_.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect at = resting_;
    const auto place = clearOfWindows(at, ownWindows(window), screen->availableGeometry());
    if (!place) {
        dismiss(false);
        return;
    }
    if (*place == at)
        return;
    for (auto* animation : window->findChildren<QParallelAnimationGroup*>())
        animation->stop();
    window->setWindowOpacity(1.0);
    resting_ = *place;
    window->setGeometry(*place);
    window->shape(-kCaretW); // away from the icon, the caret would point at nothing
}

void MenuBarToast::followAnchor()
{
    if (!window_) {
        follow_.stop();
        return;
    }
    // A window of the app that comes up while the notice shows is not covered either; the icon
    // itself is followed for the first two seconds.
    keepClear();
    if (!window_ || ++followTicks_ > 20)
        return;
    const std::optional<QRect> now = anchor ? anchor() : std::nullopt;
    if (!now || now == placedAnchor_)
        return;
    placedAnchor_ = now;
    auto* window = static_cast<NoticeWindow*>(window_.data());
    const auto frame = noticeFrame(now, window->height());
    if (!frame)
        return;
    // Whatever the slide-in was doing, the notice now stands under the icon.
    for (auto* animation : window->findChildren<QParallelAnimationGroup*>())
        animation->stop();
    window->setWindowOpacity(1.0);
    resting_ = frame->first;
    window->setGeometry(frame->first);
    window->shape(frame->second);
    keepClear();
}

double MenuBarToast::defaultDuration()
{
    return toastSeconds(qgetenv("KOVRA_TOAST_SECONDS"), kDefaultSeconds);
}

void MenuBarToast::arm()
{
    timer_.stop();
    timer_.start(std::chrono::milliseconds(static_cast<long long>(pendingInterval_ * 1000)));
}

bool MenuBarToast::show(const QString& title, const QString& message, const std::optional<QString>& footnote,
    const std::optional<Action>& action, std::optional<double> seconds)
{
    timer_.stop();
    if (window_) {
        QWidget* old = window_;
        window_ = nullptr;
        old->close();
    }

    const std::optional<QRect> anchorDown = anchor ? anchor() : std::nullopt;
    if (!noticeFrame(anchorDown, 0))
        return false;

    auto* window = new NoticeWindow();
    const QColor accent2 = ThemeStore::shared().scheme().accent2;
    window->setStyleSheet(QStringLiteral(
        "#card { background: %1; border: 1px solid %2; border-radius: 11px; }"
        " QLabel { background: transparent; }"
        " #title { color: %3; font-size: 13px; font-weight: 600; }"
        " #message { color: %4; font-size: 12px; }"
        " #footnote { color: %5; font-size: 11px; }"
        " #mark { color: %6; }"
        " QPushButton { border: none; background: transparent; }"
        " #close { color: %4; font-size: 9px; font-weight: 600; }"
        " #action { color: %6; font-size: 12px; font-weight: 500; text-align: left; padding: 2px 0 0 0; }")
                              .arg(Brand::css(Brand::card()), Brand::css(Brand::line()),
                                  Brand::css(Brand::ink()), Brand::css(Brand::ink2()),
                                  Brand::css(QColor::fromRgbF(Brand::ink2().redF(), Brand::ink2().greenF(),
                                      Brand::ink2().blueF(), 0.85)),
                                  Brand::css(accent2)));
    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(0, kCaretH - 1, 0, 0);
    auto* card = new QWidget(window);
    card->setObjectName(QStringLiteral("card"));
    card->setAttribute(Qt::WA_StyledBackground);
    outer->addWidget(card);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(13, 11, 13, 11);
    column->setSpacing(6);
    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    auto* mark = new QLabel(QStringLiteral("▣"), card);
    mark->setObjectName(QStringLiteral("mark"));
    const auto plain = [card](const QString& text, const char* name) {
        auto* label = new QLabel(text, card);
        label->setObjectName(QString::fromLatin1(name));
        label->setTextFormat(Qt::PlainText); // texts from callers and peers never become markup
        label->setWordWrap(true);
        return label;
    };
    header->addWidget(mark);
    header->addWidget(plain(title, "title"), 1);
    auto* close = new QPushButton(QStringLiteral("✕"), card);
    close->setObjectName(QStringLiteral("close"));
    close->setAccessibleName(QStringLiteral("Dismiss"));
    close->setFocusPolicy(Qt::NoFocus);
    connect(close, &QPushButton::clicked, this, [this] { dismiss(true); });
    header->addWidget(close);
    column->addLayout(header);
    column->addWidget(plain(message, "message"));
    if (action) {
        auto* button
            = new QPushButton(QString(action->title).replace(QLatin1Char('&'), QLatin1String("&&")), card);
        button->setObjectName(QStringLiteral("action"));
        button->setFocusPolicy(Qt::NoFocus);
        button->setCursor(Qt::PointingHandCursor);
        connect(button, &QPushButton::clicked, this, [this, handler = action->handler] {
            if (handler)
                handler();
            dismiss(true);
        });
        column->addWidget(button, 0, Qt::AlignLeft);
    }
    if (footnote)
        column->addWidget(plain(*footnote, "footnote"));
    window->onHover = [this](bool inside) {
        if (inside)
            timer_.stop();
        else
            arm();
    };

    window->adjustSize();
    // As tall as its wrapped texts need at its fixed width: the size hint alone guesses a wrap.
    const int h = std::max(window->sizeHint().height(), window->heightForWidth(MenuBarToast::kWidth));
    const auto [finalDown, caretX] = *noticeFrame(anchorDown, h);
    resting_ = finalDown;
    window->setGeometry(finalDown.translated(0, -kSlide));
    window->shape(caretX);
    window->setWindowOpacity(0);
    window_ = window;
    window->show();
    auto* fadeIn = new QParallelAnimationGroup(window);
    auto* opacity = new QPropertyAnimation(window, "windowOpacity", fadeIn);
    opacity->setDuration(180);
    opacity->setEndValue(1.0);
    opacity->setEasingCurve(QEasingCurve::OutCubic);
    auto* slide = new QPropertyAnimation(window, "pos", fadeIn);
    slide->setDuration(180);
    slide->setEndValue(finalDown.topLeft());
    slide->setEasingCurve(QEasingCurve::OutCubic);
    fadeIn->start(QAbstractAnimation::DeleteWhenStopped);
    // Over one of the app's own windows it goes elsewhere (or not at all): it covers none.
    keepClear();
    if (!window_)
        return false;

    pendingInterval_ = seconds.value_or(defaultDuration());
    arm();
    // A tray places a new icon a moment after it is shown: until the icon's frame is known (or
    // moves) the notice follows it for two seconds, so it never stays at the fallback spot.
    placedAnchor_ = anchorDown;
    followTicks_ = 0;
    follow_.start();
    // Qt 6.4 has no call for a screen-reader announcement; the window's accessible name carries it.
    window->setAccessibleName(title + QStringLiteral(". ") + message);
    return true;
}

void MenuBarToast::dismiss(bool animated)
{
    timer_.stop();
    if (!window_)
        return;
    QWidget* window = window_;
    window_ = nullptr;
    if (!animated) {
        window->close();
        return;
    }
    auto* fade = new QPropertyAnimation(window, "windowOpacity", window);
    fade->setDuration(220);
    fade->setEndValue(0.0);
    connect(fade, &QPropertyAnimation::finished, window, &QWidget::close);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace kovra
