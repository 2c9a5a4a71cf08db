#include "app/host/cards/fit_return_prompt.h"

#include "app/shell/brand.h"
#include "app/shell/diag_log.h"
#include "app/shell/theme_store.h"
#include "engine/log/engine_log.h"
#include "platform/native_window_frame.h"
#include "platform/thread_handover.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace kovra {

namespace {

QPointer<QWidget> current;
std::chrono::milliseconds noticeLifetime { 8000 };

void onMain(std::function<void()> work)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, platform::handedOver(std::move(work)), Qt::QueuedConnection);
}

void logBoth(const std::string& line)
{
    DiagLog::shared().ring(line);
    EngineLog::shared().log("[host] " + line);
}

// Two overlapping rectangles: the screen that was reshaped and the one it came from.
class Mark : public QWidget {
public:
    explicit Mark(QWidget* parent)
        : QWidget(parent)
    {
        setFixedSize(16, 14);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(ThemeStore::shared().scheme().accent, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(1, 1, 10, 7.5), 1.5, 1.5);
        p.drawRoundedRect(QRectF(5, 5.5, 10, 7.5), 1.5, 1.5);
    }
};

class Card : public QWidget {
public:
    Card(const QString& body, const QString& quiet, const QString& strong, std::function<void()> onQuiet,
        std::function<void()> onStrong)
        : QWidget(nullptr,
            Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
                | Qt::NoDropShadowWindowHint)
    {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_DeleteOnClose);
        setFocusPolicy(Qt::NoFocus);
        setObjectName(QStringLiteral("kovra.fit-return"));
        setFixedWidth(300);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(14, 14, 14, 14);
        column->setSpacing(10);
        auto* top = new QHBoxLayout;
        top->setSpacing(8);
        top->addWidget(new Mark(this), 0, Qt::AlignVCenter);
        title_ = new QLabel(QStringLiteral("Welcome back"), this);
        top->addWidget(title_, 1, Qt::AlignVCenter);
        column->addLayout(top);
        body_ = new QLabel(body, this);
        body_->setWordWrap(true);
        column->addWidget(body_);
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        buttons->addStretch(1);
        quiet_ = button(quiet, std::move(onQuiet));
        buttons->addWidget(quiet_);
        if (!strong.isEmpty()) {
            strong_ = button(strong, std::move(onStrong));
            buttons->addWidget(strong_);
        }
        column->addLayout(buttons);
        recolour();
        QObject::connect(&ThemeStore::shared(), &ThemeStore::schemeIDChanged, this, [this] { recolour(); });
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        platform::paintWindowCard(p, rect(), 12, Brand::card(), QPen(Brand::line(), 1));
    }

private:
    QPushButton* button(const QString& text, std::function<void()> action)
    {
        auto* b = new QPushButton(text, this);
        b->setFlat(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setCursor(Qt::PointingHandCursor);
        QObject::connect(b, &QPushButton::clicked, this, [action = std::move(action)] {
            // The action runs first; the card closes even when it does nothing.
            if (action)
                action();
            FitReturnPrompt::dismiss();
        });
        return b;
    }
    void recolour()
    {
        const QColor accent = ThemeStore::shared().scheme().accent;
        title_->setStyleSheet(
            QStringLiteral("color: %1; font-size: 13px; font-weight: 600;").arg(Brand::ink().name()));
        body_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(Brand::ink2().name()));
        quiet_->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; font-size: 12px; padding: 5px 10px; border: none; "
                           "background: transparent; }")
                .arg(Brand::ink2().name()));
        if (strong_)
            strong_->setStyleSheet(
                QStringLiteral("QPushButton { color: white; font-size: 12px; font-weight: 600; "
                               "padding: 5px 12px; border: none; border-radius: 7px; "
                               "background: %1; }")
                    .arg(accent.name()));
        update();
    }
    QLabel* title_ = nullptr;
    QLabel* body_ = nullptr;
    QPushButton* quiet_ = nullptr;
    QPushButton* strong_ = nullptr;
};

void place(QWidget* card)
{
    card->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect usable = screen->availableGeometry();
        card->move(usable.right() + 1 - card->width() - 20, usable.top() + 12);
    }
    current = card;
    card->show();
    card->raise();
}

} // namespace

namespace FitReturnPrompt {

void show(const QString& deviceWord, Action putBack, Action keep)
{
    onMain([deviceWord, putBack = std::move(putBack), keep = std::move(keep)] {
        if (current)
            return;
        place(new Card(QStringLiteral("This screen is shaped for your %1. Put it back and end that session?")
                           .arg(deviceWord),
            QStringLiteral("Keep it"), QStringLiteral("Put my screen back"), keep, putBack));
        logBoth("fitScreen: welcome-back prompt shown");
    });
}

void showReturned(const QString& deviceWord, Action endSession)
{
    onMain([deviceWord, endSession = std::move(endSession)] {
        if (current)
            current->close();
        current = nullptr;
        auto* card
            = new Card(QStringLiteral("Your displays are back. Your %1 is still connected.").arg(deviceWord),
                QStringLiteral("End that session"), QString(), endSession, {});
        place(card);
        logBoth("fitScreen: welcome-back notice shown (displays already back)");
        QPointer<QWidget> mine(card);
        QTimer::singleShot(noticeLifetime, QCoreApplication::instance(), [mine] {
            if (mine && current == mine)
                dismiss();
        });
    });
}

void dismiss()
{
    onMain([] {
        if (current)
            current->close();
        current = nullptr;
    });
}

QWidget* panel()
{
    return current.data();
}

void setNoticeLifetime(std::chrono::milliseconds lifetime)
{
    noticeLifetime = lifetime;
}

QString deviceWord(const QString& identity)
{
    for (const char* prefix : { "mac-viewer", "lan-viewer", "cable-viewer", "rail-viewer" })
        if (identity.startsWith(QLatin1String(prefix)))
            return QStringLiteral("computer");
    return QStringLiteral("tablet");
}

} // namespace FitReturnPrompt

} // namespace kovra
