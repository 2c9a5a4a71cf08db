#include "parlane/core/network_access.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>

namespace parlane {

QNetworkAccessManager& sharedNetworkManager()
{
    // Lives on the main thread as a child of the application, so it goes with it.
    static QPointer<QNetworkAccessManager> manager;
    if (!manager) {
        manager = new QNetworkAccessManager();
        // Requests here carry tokens meant for the server asked: a redirect to another origin is
        // not followed, since the network layer would send their headers along.
        manager->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
        if (auto* app = QCoreApplication::instance()) {
            manager->moveToThread(app->thread());
            manager->setParent(app);
        }
    }
    return *manager;
}

} // namespace parlane
