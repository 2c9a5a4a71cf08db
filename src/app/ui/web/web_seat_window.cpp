#include "app/ui/web/web_seat_window.h"

#include "app/ui/web/web_seat_view.h"
#include "app/viewer/web/clipboard_bridge.h"

#include <QUrl>
#include <QVBoxLayout>

namespace kovra::ui::web {

WebSeatWindow::WebSeatWindow(const viewer::SessionRequest& request, QWidget* parent)
    : QWidget(parent)
    , clip_(std::make_shared<viewer::web::ClipboardBridge>())
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(request.name));
    setMinimumSize(320, 200);
    WebSeatView::Args args;
    args.url = QUrl(QString::fromStdString(request.url));
    // A session the app opened by itself starts without control.
    args.startViewOnly = request.autoStarted;
    args.clip = clip_;
    view_ = new WebSeatView(std::move(args), this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    clip_->startTimers();
}

WebSeatWindow::~WebSeatWindow()
{
    // The bridge's transport goes with the view.
    clip_->webSend = nullptr;
}

QWidget* makeWebSeatWindow(const viewer::SessionRequest& request)
{
    return new WebSeatWindow(request);
}

} // namespace kovra::ui::web
