#include "parlane/core/network_access.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QPointer>

namespace parlane {

QNetworkAccessManager& sharedNetworkManager()
{
    // Lives on the main thread as a child of the application, so it goes with it.
    static QPointer<QNetworkAccessManager> manager;
    if (!manager) {
        manager = new QNetworkAccessManager();
        if (auto* app = QCoreApplication::instance()) {
            manager->moveToThread(app->thread());
            manager->setParent(app);
        }
    }
    return *manager;
}

} // namespace parlane
