#include "app/ui/web/web_seat_entry.h"

#include "app/ui/web/key_forwarding_web_view.h"
#include "app/ui/web/web_screen.h"

#include <QCoreApplication>
#include <QVariant>
#include <QWebEnginePage>

#include <memory>

namespace kovra::ui::web {
namespace {

void checkEngine(std::function<void(bool ok, const std::string& line)> done)
{
    prepareWebEngine();
    auto* page = new QWebEnginePage(qApp);
    auto finish = std::make_shared<std::function<void(bool, const std::string&)>>(std::move(done));
    QObject::connect(page, &QWebEnginePage::loadFinished, page, [page, finish](bool loaded) {
        if (!loaded) {
            (*finish)(false, "the page did not load");
            page->deleteLater();
            return;
        }
        page->runJavaScript(QStringLiteral("6 * 7"), [page, finish](const QVariant& answer) {
            const bool right = answer.toInt() == 42;
            (*finish)(right, "the page answered " + answer.toString().toStdString() + " to 6 * 7");
            page->deleteLater();
        });
    });
    page->setHtml(QStringLiteral("<!doctype html><title>kovra</title><p>web seat"));
}

const WebSeatEntry entry { &prepareWebEngine, &makeWebSeatWindow, &warmWebEngine, &checkEngine };

} // namespace
} // namespace kovra::ui::web

extern "C" __attribute__((visibility("default"))) const kovra::ui::web::WebSeatEntry* kovra_web_seat_entry()
{
    return &kovra::ui::web::entry;
}
