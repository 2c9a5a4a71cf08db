// The one network access manager shared by plain HTTP requests, and the pieces to await and free
// its replies.
#pragma once

#include "parlane/support/continuation.h"

#include <QNetworkReply>

class QNetworkAccessManager;

namespace parlane {

/// Created on first use and owned by the application on the main thread. Call from the main thread.
/// Follows redirects only within the origin a request names (a request may ask otherwise).
QNetworkAccessManager& sharedNetworkManager();

/// Suspends until `reply` has finished; the caller still owns (and frees) the reply.
inline auto replyFinished(QNetworkReply* reply)
{
    return withContinuation<void>([reply](Continuation<void> c) {
        if (reply->isFinished()) {
            c.resume();
            return;
        }
        QObject::connect(reply, &QNetworkReply::finished, reply, [c] { c.resume(); });
    });
}

/// Frees a reply later, on its own thread's loop (for std::unique_ptr).
struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const
    {
        if (reply)
            reply->deleteLater();
    }
};

} // namespace parlane
