#include "app/ui/dashboard/detached_bar.h"

#include "app/shell/brand.h"
#include "app/viewer/dashboard/detached_bar_geometry.h"
#include "platform/native_window_frame.h"

#include <QBoxLayout>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>

namespace kovra::ui {

DetachedBarGrip::DetachedBarGrip(bool vertical, QWidget* parent)
    : QWidget(parent)
    , vertical_(vertical)
{
    setCursor(Qt::OpenHandCursor);
    setToolTip(QStringLiteral("Drag to move the bar. It stays where you put it."));
    setFixedSize(sizeHint());
}

QSize DetachedBarGrip::sizeHint() const
{
    return vertical_ ? QSize(28, 14) : QSize(14, 28);
}

void DetachedBarGrip::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Brand::ink3(), 1.5, Qt::SolidLine, Qt::RoundCap));
    const QPointF c = QRectF(rect()).center();
    for (int i = -1; i <= 1; ++i) {
        if (vertical_)
            p.drawLine(QPointF(c.x() - 5, c.y() + i * 3), QPointF(c.x() + 5, c.y() + i * 3));
        else
            p.drawLine(QPointF(c.x() + i * 3, c.y() - 5), QPointF(c.x() + i * 3, c.y() + 5));
    }
}

void DetachedBarGrip::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && window()->windowHandle())
        window()->windowHandle()->startSystemMove();
}

QWidget* withDetachedGrip(QWidget* bar, bool vertical)
{
    auto* wrap = new QWidget;
    auto* box = new QBoxLayout(vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, wrap);
    box->setContentsMargins(3, 3, 3, 3);
    box->setSpacing(2);
    box->addWidget(new DetachedBarGrip(vertical, wrap), 0, Qt::AlignCenter);
    box->addWidget(bar, 0, Qt::AlignCenter);
    return wrap;
}

DetachedBarController::Screens DetachedBarController::systemScreens()
{
    Screens s;
    s.areas = [] {
        std::vector<QRectF> out;
        for (QScreen* screen : QGuiApplication::screens())
            out.emplace_back(screen->availableGeometry());
        return out;
    };
    s.main = [] {
        const auto list = QGuiApplication::screens();
        return static_cast<int>(list.indexOf(QGuiApplication::primaryScreen()));
    };
    return s;
}

DetachedBarController::DetachedBarController(
    std::string key, QWidget* content, platform::Defaults defaults, Screens screens)
    : key_(std::move(key))
    , defaults_(std::move(defaults))
    , screens_(std::move(screens))
{
    auto* panel = new QWidget(nullptr,
        Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setObjectName(QStringLiteral("detachedBarPanel"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    layout->addWidget(content);
    panel->setGeometry(0, 0, 60, 260);
    panel_ = panel;
    fit();
    place();
    panel->show();
    panel->installEventFilter(this);
    content->installEventFilter(this);
    auto watchScreen = [this](QScreen* screen) {
        connect(screen, &QScreen::availableGeometryChanged, this, &DetachedBarController::rescue);
    };
    for (QScreen* screen : QGuiApplication::screens())
        watchScreen(screen);
    connect(qGuiApp, &QGuiApplication::screenAdded, this, [this, watchScreen](QScreen* screen) {
        watchScreen(screen);
        rescue();
    });
    connect(qGuiApp, &QGuiApplication::screenRemoved, this,
        [this] { QTimer::singleShot(0, this, [this] { rescue(); }); });
}

DetachedBarController::~DetachedBarController()
{
    close();
}

void DetachedBarController::moveBy(const QPointF& origin)
{
    adjusting_ = true;
    expected_ = origin.toPoint();
    panel_->move(origin.toPoint());
    adjusting_ = false;
}

void DetachedBarController::fit()
{
    if (!panel_)
        return;
    const QSize s = panel_->sizeHint();
    if (s.width() <= 0 || s.height() <= 0 || s == panel_->size())
        return;
    adjusting_ = true;
    panel_->resize(s); // the top-left corner stays
    adjusting_ = false;
    rescue();
}

void DetachedBarController::place()
{
    if (!panel_)
        return;
    adjusting_ = true;
    const auto stored = defaults_.string(DetachedBarGeometry::originKey(key_));
    const auto areas = screens_.areas();
    if (auto origin
        = DetachedBarGeometry::firstOrigin(stored, QSizeF(panel_->size()), areas, screens_.main())) {
        expected_ = origin->toPoint();
        panel_->move(origin->toPoint());
    }
    adjusting_ = false;
    rescue();
}

void DetachedBarController::rescue()
{
    if (!panel_ || closed_)
        return;
    if (auto origin
        = DetachedBarGeometry::rescue(QRectF(panel_->geometry()), screens_.areas(), screens_.main()))
        moveBy(*origin);
}

void DetachedBarController::contentChanged()
{
    if (fitQueued_)
        return;
    fitQueued_ = true;
    QPointer<DetachedBarController> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        self->fitQueued_ = false;
        self->fit();
    });
}

void DetachedBarController::close()
{
    if (closed_)
        return;
    closed_ = true;
    if (panel_) {
        panel_->removeEventFilter(this);
        panel_->hide();
        panel_->deleteLater();
    }
}

bool DetachedBarController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == panel_ && event->type() == QEvent::Paint) {
        // The margins around the bar and its rounded corners are see-through, seen through only
        // under a compositing manager: without one they would show black, so they take the bar's
        // ground.
        if (!platform::compositingManagerRuns())
            QPainter(panel_).fillRect(panel_->rect(), Brand::card());
    } else if (watched == panel_ && event->type() == QEvent::Move) {
        if (adjusting_ || closed_ || panel_->pos() == expected_)
            return false;
        expected_.reset();
        defaults_.setString(
            DetachedBarGeometry::originKey(key_), DetachedBarGeometry::pointText(panel_->pos()));
    } else if (watched != panel_ && event->type() == QEvent::LayoutRequest)
        contentChanged();
    return false;
}

} // namespace kovra::ui
