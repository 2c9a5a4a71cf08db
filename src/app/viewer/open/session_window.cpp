#include "app/viewer/open/session_window.h"

#include "app/shell/diag_log.h"
#include "app/shell/theme_store.h"
#include "app/viewer/open/native_session.h"
#include "app/viewer/open/session_input.h"
#include "app/viewer/picture/tarnwell_screen.h"
#include "app/viewer/picture/tarnwell_surface.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <utility>

namespace kovra::viewer {

SessionWindow::SessionWindow(std::shared_ptr<NativeSession> session, SessionInput* input, QWidget* parent)
    : QWidget(parent)
    , session_(std::move(session))
    , input_(input)
    , surface_(new TarnwellSurface(session_, session_, ThemeStore::shared(), true, this))
    , refresh_(new QTimer(this))
{
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QString::fromStdString(session_->controller().deviceName));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(surface_);
    setMinimumSize(320, 200);
    // The surface re-reads the session (a new track with every rejoin, the picture's size, the
    // cards) on its own tick; the window only sizes itself to the first picture.
    refresh_->setInterval(200);
    connect(refresh_, &QTimer::timeout, this, [this] {
        const auto picture = session_->livePictureSize();
        if (!picturedOnce_ && picture) {
            picturedOnce_ = true;
            // The first picture sets the window's size: one host pixel to one pixel where it fits.
            QSize size = picture->toSize();
            if (const QScreen* screen
                = windowHandle() ? windowHandle()->screen() : QGuiApplication::primaryScreen())
                size = size.boundedTo(screen->availableSize());
            resize(size);
            DiagLog::shared().log("session window: first picture from " + session_->controller().deviceName);
        }
    });
    refresh_->start();
    if (input_) {
        input_->attach(this, session_);
        // Whoever stops the session (this window, its picture, the host), owed ups go out first.
        session_->onStopping = [this] { releaseInput(); };
    }
}

TarnwellScreenContainer* SessionWindow::screen() const
{
    return surface_->screen();
}

SessionWindow::~SessionWindow()
{
    leave("the session window went away");
    session_->onStopping = nullptr;
}

void SessionWindow::releaseInput()
{
    SessionInput* input = std::exchange(input_, nullptr);
    if (input)
        input->detach(this);
}

void SessionWindow::leave(const std::string& reason)
{
    refresh_->stop();
    // Keys still down on the host go up while the session can still send them.
    releaseInput();
    session_->stop(reason);
}

void SessionWindow::closeEvent(QCloseEvent* event)
{
    leave("window willClose");
    QWidget::closeEvent(event);
    emit closed();
}

} // namespace kovra::viewer
