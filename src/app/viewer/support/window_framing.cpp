#include "app/viewer/support/window_framing.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <memory>

namespace kovra::viewer {

namespace {
constexpr int kCheckMs = 50;
constexpr int kChecks = 100;

bool framed(const QWidget& window)
{
    return !frameMarginsOf(window).isNull();
}
} // namespace

QMargins frameMarginsOf(const QWidget& window)
{
    return window.windowHandle() ? window.windowHandle()->frameMargins() : QMargins();
}

void whenFramed(QWidget& window, QObject& context, std::function<void()> then)
{
    if (framed(window)) {
        then();
        return;
    }
    auto* timer = new QTimer(&context);
    timer->setInterval(kCheckMs);
    auto checks = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, &context,
        [timer, checks, then = std::move(then), shown = QPointer<QWidget>(&window)] {
            if (shown && !framed(*shown) && ++*checks < kChecks)
                return;
            timer->stop();
            timer->deleteLater();
            if (shown)
                then();
        });
    timer->start();
}

} // namespace kovra::viewer
