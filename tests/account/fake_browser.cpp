// kovra-fake-browser: stands in for the person's browser in sign-in tests. Opens the authorize
// address it is given (plain http on loopback only), takes the redirect the account service answers
// with and hands that link to kovra-desktop as a second launch, as the desktop's link handler would.
// Writes nothing of the addresses it handles: they carry sign-in codes.
//
//   kovra-fake-browser <authorize URL>       (KOVRA_DESKTOP: the program to launch, else the build's)
#include "kovra_build_paths.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: kovra-fake-browser <url>\n");
        return 2;
    }
    const QUrl url(args[1]);
    if (url.scheme() != QLatin1String("http") || url.host() != QLatin1String("127.0.0.1")) {
        std::fprintf(stderr, "kovra-fake-browser: only plain http on 127.0.0.1\n");
        return 2;
    }
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(10000);
    QNetworkReply* reply = network.get(request);
    int status = 1;
    QObject::connect(reply, &QNetworkReply::finished, &app, [&] {
        const QByteArray location = reply->rawHeader("Location");
        if (location.isEmpty()) {
            std::fprintf(stderr, "kovra-fake-browser: no redirect (HTTP %d)\n",
                reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
            app.exit(1);
            return;
        }
        const QByteArray chosen = qgetenv("KOVRA_DESKTOP");
        const QString desktop
            = chosen.isEmpty() ? QStringLiteral(KOVRA_DESKTOP_PATH) : QString::fromLocal8Bit(chosen);
        std::fprintf(stderr, "kovra-fake-browser: redirected to the app\n");
        status = QProcess::execute(desktop, { QString::fromUtf8(location) }) == 0 ? 0 : 1;
        app.exit(status);
    });
    QTimer::singleShot(30000, &app, [&] { app.exit(1); });
    return app.exec();
}
