#include "app/viewer/web/page_gate.h"

#include <QTextBoundaryFinder>
#include <QUrlQuery>

namespace kovra::viewer::web {

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    if (!a.isValid() || !b.isValid() || a.host().isEmpty() || b.host().isEmpty())
        return false;
    const auto scheme = a.scheme().toLower();
    if (scheme != b.scheme().toLower() || (scheme != "http" && scheme != "https"))
        return false;
    const int defaultPort = scheme == "https" ? 443 : 80;
    return a.host().toLower() == b.host().toLower() && a.port(defaultPort) == b.port(defaultPort);
}

bool fromSeatPage(const QUrl& seatURL, const QUrl& frameURL, bool mainFrame)
{
    return mainFrame && sameOrigin(seatURL, frameURL);
}

bool mainFrameMayLoad(const QUrl& seatURL, const QUrl& target)
{
    if (target.toString() == "about:blank")
        return true;
    return sameOrigin(seatURL, target);
}

bool isRoomName(std::string_view text)
{
    if (text.empty())
        return false;
    const QString s = QString::fromUtf8(text.data(), qsizetype(text.size()));
    if (s.toUtf8().size() != qsizetype(text.size()))
        return false; // not valid UTF-8
    for (auto it = s.cbegin(); it != s.cend(); ++it) {
        char32_t cp = it->unicode();
        if (it->isHighSurrogate() && it + 1 != s.cend() && (it + 1)->isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(*it, *(it + 1));
            ++it;
        } else if (it->isSurrogate()) {
            return false;
        }
        if (cp == '-' || cp == '_' || QChar::isLetterOrNumber(cp))
            continue;
        return false;
    }
    return true;
}

bool isDiagLine(std::string_view text)
{
    return text.starts_with("kovradiag ");
}

std::string firstCharacters(std::string_view text, int count)
{
    const QString s = QString::fromUtf8(text.data(), qsizetype(text.size()));
    if (s.size() <= count)
        return s.toStdString(); // a grapheme has at least one unit: nothing to cut
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    int seen = 0;
    qsizetype end = 0;
    while (seen < count) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        end = next;
        ++seen;
    }
    return s.left(end).toStdString();
}

std::optional<std::string> roomOfSessionURL(const QUrl& url)
{
    if (!url.isValid())
        return std::nullopt;
    const QUrlQuery query(url);
    for (const char* name : { "room", "cable", "rail", "lan" }) {
        for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
            if (key == QLatin1String(name))
                return value.toStdString();
        }
    }
    return std::nullopt;
}

bool mayMintFor(const QUrl& seatURL, std::string_view room)
{
    const auto own = roomOfSessionURL(seatURL);
    return own && !own->empty() && *own == room;
}

} // namespace kovra::viewer::web
