#include "app/ui/web/web_cookie_jar.h"

#include <QWebEngineCookieStore>
#include <QWebEngineProfile>

#include <algorithm>

namespace kovra::ui::web {

WebCookieJar::WebCookieJar(QWebEngineCookieStore* store)
    : store_(store)
{
    connect(store, &QWebEngineCookieStore::cookieAdded, this, [this](const QNetworkCookie& cookie) {
        std::erase_if(known_, [&](const QNetworkCookie& k) { return k.hasSameIdentifier(cookie); });
        known_.push_back(cookie);
    });
    connect(store, &QWebEngineCookieStore::cookieRemoved, this, [this](const QNetworkCookie& cookie) {
        std::erase_if(known_, [&](const QNetworkCookie& k) { return k.hasSameIdentifier(cookie); });
    });
    store->loadAllCookies();
}

void WebCookieJar::store(const QNetworkCookie& cookie)
{
    if (store_)
        store_->setCookie(cookie);
}

void WebCookieJar::remove(const QNetworkCookie& cookie)
{
    if (store_)
        store_->deleteCookie(cookie);
}

void installConsoleCookieJar()
{
    auto& session = account::ConsoleSession::shared();
    if (session.hasCookieJar())
        return;
    auto* store = QWebEngineProfile::defaultProfile()->cookieStore();
    auto jar = std::make_shared<WebCookieJar>(store);
    session.setCookieJar(std::move(jar));
}

} // namespace kovra::ui::web
