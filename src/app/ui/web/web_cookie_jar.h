// The web views' shared cookie store (Chromium's default profile) as the console session's jar.
#pragma once

#include "app/account/console_session.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <vector>

class QWebEngineCookieStore;

namespace kovra::ui::web {

/// A jar over `store`: stores and deletes through it and keeps the list of cookies it reports
/// (the store has no listing of its own), loaded whole once at creation.
class WebCookieJar : public QObject, public account::ConsoleCookieJar {
    Q_OBJECT
public:
    explicit WebCookieJar(QWebEngineCookieStore* store);
    void store(const QNetworkCookie& cookie) override;
    std::vector<QNetworkCookie> all() const override { return known_; }
    void remove(const QNetworkCookie& cookie) override;

private:
    QPointer<QWebEngineCookieStore> store_;
    std::vector<QNetworkCookie> known_;
};

/// Gives the app's console session the default profile's cookie store (once; main thread).
void installConsoleCookieJar();

} // namespace kovra::ui::web
