#include "app/update/appcast.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QUrl>

#include <charconv>
#include <vector>

namespace kovra::update {

namespace {

bool urlAllowed(const QString& text, bool allowPlain)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    return url.scheme() == QLatin1String("https") || (allowPlain && url.scheme() == QLatin1String("http"));
}

std::vector<std::int64_t> pieces(const std::string& text)
{
    std::vector<std::int64_t> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('.', start), text.size());
        std::string piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty())
            continue;
        if (piece.front() == '+')
            piece.erase(0, 1);
        std::int64_t value = 0;
        const auto [at, problem] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        out.push_back(problem == std::errc() && at == piece.data() + piece.size() ? value : 0);
    }
    return out;
}

} // namespace

std::optional<Appcast> parseAppcast(const QByteArray& body, bool allowPlain)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject o = document.object();
    Appcast record;
    if (!o.value(QLatin1String("version")).isString())
        return std::nullopt;
    // A record without a version could never be compared with the running one.
    record.version = o.value(QLatin1String("version")).toString().trimmed().toStdString();
    if (record.version.empty())
        return std::nullopt;
    const QJsonValue url = o.value(QLatin1String("url"));
    if (!url.isString() || !urlAllowed(url.toString(), allowPlain))
        return std::nullopt;
    record.url = url.toString().toStdString();
    const QJsonValue digest = o.value(QLatin1String("sha256"));
    if (!digest.isString())
        return std::nullopt;
    record.sha256 = digest.toString().toLower().toStdString();
    if (record.sha256.size() != 64)
        return std::nullopt;
    const QJsonValue build = o.value(QLatin1String("build"));
    if (build.isDouble() && build.toDouble() == static_cast<double>(build.toInteger()))
        record.build = build.toInteger();
    else if (build.isString()) {
        bool ok = false;
        const qlonglong value = build.toString().toLongLong(&ok, 10);
        record.build = ok ? value : 0;
    }
    if (const QJsonValue notes = o.value(QLatin1String("notes"));
        notes.isString() && !notes.toString().isEmpty())
        record.notes = notes.toString().toStdString();
    if (const QJsonValue link = o.value(QLatin1String("notes_url"));
        link.isString() && QUrl(link.toString()).scheme() == QLatin1String("https"))
        record.notesURL = link.toString().toStdString();
    if (const QJsonValue minimum = o.value(QLatin1String("min_macos")); minimum.isString())
        record.minMacOS = minimum.toString().toStdString();
    record.critical
        = o.value(QLatin1String("critical")).isBool() && o.value(QLatin1String("critical")).toBool();
    return record;
}

int compareVersions(const std::string& a, const std::string& b)
{
    const auto left = pieces(a);
    const auto right = pieces(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const std::int64_t x = i < left.size() ? left[i] : 0;
        const std::int64_t y = i < right.size() ? right[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

bool osAtLeast(const std::string& required, const std::string& running)
{
    auto first3 = [](const std::string& text) {
        auto p = pieces(text);
        p.resize(3, 0);
        return p;
    };
    return first3(running) >= first3(required);
}

std::string timeStamp()
{
    return QLocale::c()
        .toString(QDateTime::currentDateTime(), QStringLiteral("h:mmap"))
        .toLower()
        .toStdString();
}

} // namespace kovra::update
