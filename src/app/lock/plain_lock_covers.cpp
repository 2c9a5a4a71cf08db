#include "app/lock/plain_lock_covers.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

namespace kovra {

namespace {

constexpr int fieldWidth = 320;
constexpr int fieldHeight = 36;

QRect fieldRect(const QRect& area)
{
    return QRect(area.center().x() - fieldWidth / 2, area.center().y(), fieldWidth, fieldHeight);
}

QRect submitRect(const QRect& area)
{
    const QRect f = fieldRect(area);
    return QRect(f.right() + 8, f.top(), fieldHeight, fieldHeight);
}

class CoverWindow final : public QWidget {
public:
    CoverWindow()
        : QWidget(nullptr,
            Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnTopHint
                | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus)
    {
        setObjectName(QStringLiteral("kovra.lock.cover"));
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle(QStringLiteral("Kovra Lock"));
    }

    void setState(const KovraLockCoverState& state)
    {
        state_ = state;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor(18, 20, 26));
        const QRect area = rect();
        QFont title = font();
        title.setPointSize(22);
        title.setBold(true);
        p.setFont(title);
        p.setPen(Qt::white);
        p.drawText(QRect(0, area.center().y() - 110, area.width(), 40), Qt::AlignCenter,
            QStringLiteral("Kovra Lock"));
        QFont body = font();
        body.setPointSize(12);
        p.setFont(body);
        p.setPen(QColor(200, 204, 214));
        p.drawText(QRect(0, area.center().y() - 60, area.width(), 30), Qt::AlignCenter,
            QStringLiteral("This computer is being used remotely. Type the account password to unlock."));
        const QRect field = fieldRect(area);
        p.setPen(QColor(state_.fieldAwake ? 120 : 70, 130, 160));
        p.setBrush(QColor(34, 37, 46));
        p.drawRoundedRect(field, 8, 8);
        p.setBrush(Qt::white);
        p.setPen(Qt::NoPen);
        const int shown = std::min(state_.dots, 40);
        for (int i = 0; i < shown; ++i)
            p.drawEllipse(QPoint(field.left() + 16 + i * 7, field.center().y()), 3, 3);
        if (state_.caretOn)
            p.fillRect(
                QRect(field.left() + 14 + shown * 7, field.top() + 8, 2, field.height() - 16), Qt::white);
        p.setBrush(QColor(60, 110, 200));
        p.drawRoundedRect(submitRect(area), 8, 8);
        p.setPen(state_.messageIsWarning ? QColor(255, 150, 120) : QColor(200, 204, 214));
        QString message = QString::fromStdString(state_.message);
        if (message.isEmpty() && state_.capsLock)
            message = QStringLiteral("Caps Lock is on");
        p.drawText(QRect(0, field.bottom() + 12, area.width(), 30), Qt::AlignCenter, message);
    }

private:
    KovraLockCoverState state_;
};

std::vector<QRect> screenRects()
{
    std::vector<QRect> out;
    for (QScreen* screen : QGuiApplication::screens())
        out.push_back(screen->geometry());
    return out;
}

} // namespace

PlainLockCovers::~PlainLockCovers()
{
    tearDown();
}

void PlainLockCovers::build(const KovraLockCoverState& state)
{
    tearDown();
    builtFor_ = screenRects();
    for (const QRect& r : builtFor_) {
        auto* w = new CoverWindow();
        w->setGeometry(r);
        w->setState(state);
        w->show();
        w->raise();
        windows_.emplace_back(w);
    }
}

void PlainLockCovers::update(const KovraLockCoverState& state)
{
    for (const auto& w : windows_) {
        if (w)
            static_cast<CoverWindow*>(w.data())->setState(state);
    }
}

void PlainLockCovers::tearDown()
{
    for (const auto& w : windows_) {
        if (w)
            w->close();
    }
    windows_.clear();
    builtFor_.clear();
}

void PlainLockCovers::raise()
{
    for (const auto& w : windows_) {
        if (w)
            w->raise();
    }
}

bool PlainLockCovers::needsRebuild() const
{
    return !windows_.empty() && screenRects() != builtFor_;
}

std::set<uint32_t> PlainLockCovers::windowIDs() const
{
    std::set<uint32_t> ids;
    for (const auto& w : windows_) {
        if (w)
            ids.insert(static_cast<uint32_t>(w->winId()));
    }
    return ids;
}

int PlainLockCovers::count() const
{
    int n = 0;
    for (const auto& w : windows_)
        n += w ? 1 : 0;
    return n;
}

KovraLockHit PlainLockCovers::pointerDown(QPointF global)
{
    for (const QRect& r : builtFor_) {
        if (!r.contains(global.toPoint()))
            continue;
        const QRect local(QPoint(0, 0), r.size());
        const QPoint p = global.toPoint() - r.topLeft();
        if (submitRect(local).contains(p))
            return KovraLockHit::submit;
        if (fieldRect(local).contains(p))
            return KovraLockHit::field;
    }
    return KovraLockHit::elsewhere;
}

} // namespace kovra
