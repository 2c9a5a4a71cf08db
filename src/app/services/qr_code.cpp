#include "app/services/qr_code.h"

#include "app/shell/shell_drawings.h"
#include "app/shell/theme_store.h"
#include "platform/defaults.h"
#include "platform/system_info.h"

#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QUrlQuery>
#include <qrencode.h>

#include <cmath>
#include <memory>

namespace kovra {

namespace {

// The product web site's host, a setting ("site.host").
QString siteHost()
{
    return QString::fromStdString(
        platform::Defaults::standard().string("site.host").value_or("kovradesktop.app"));
}

} // namespace

QString QR::connectURL(
    const std::string& ws, const std::string& room, const std::string& key, const std::string& secret)
{
    const auto name = platform::SystemInfo().prettyHostName();
    return connectURL(ws, room, key, secret, name ? QString::fromStdString(*name) : QString());
}

QString QR::connectURL(const std::string& ws, const std::string& room, const std::string& key,
    const std::string& secret, const QString& computerName)
{
    const QString bare = QStringLiteral("https://") + siteHost() + QStringLiteral("/pair");
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(siteHost(), QUrl::StrictMode);
    url.setPath(QStringLiteral("/pair"));
    QUrlQuery query;
    const auto encoded = [](const std::string& text) {
        return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(text)));
    };
    const auto encodedQ
        = [](const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); };
    query.setQueryItems({ { QStringLiteral("room"), encoded(room) },
        { QStringLiteral("name"),
            encodedQ(computerName.isEmpty() ? QStringLiteral("My Mac") : computerName) } });
    url.setQuery(query);
    const QString fragment
        = QStringLiteral("url=%1&key=%2&secret=%3").arg(encoded(ws), encoded(key), encoded(secret));
    url.setFragment(fragment, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return bare;
    return url.toString(QUrl::FullyEncoded);
}

QImage QR::image(const QString& text, int size)
{
    const QByteArray bytes = text.toUtf8();
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_H), &QRcode_free);
    if (size <= 0)
        return {};
    QImage out(size, size, QImage::Format_ARGB32);
    if (!code) {
        // Too long for a code: a blank square of the asked size.
        out.fill(Qt::transparent);
        return out;
    }
    out.fill(Qt::white);
    QPainter p(&out);
    const int n = code->width;
    const double module = double(size) / n;
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            if (code->data[y * n + x] & 1)
                p.drawRect(QRectF(x * module, y * module, module, module));
        }
    }
    // The mark on its plate; level H leaves the code readable under it.
    p.setRenderHint(QPainter::Antialiasing);
    const double icon = std::round(0.2 * size);
    const double plate = 1.32 * icon;
    const QRectF plateRect((size - plate) / 2, (size - plate) / 2, plate, plate);
    p.setBrush(Qt::white);
    p.drawRoundedRect(plateRect, 0.22 * plate, 0.22 * plate);
    DivezoZedMark::paint(
        p, QRectF((size - icon) / 2, (size - icon) / 2, icon, icon), ThemeStore::shared().scheme().accent);
    return out;
}

} // namespace kovra
