#include "app/viewer/input/device_display_name.h"

#include "app/viewer/input/key_binding_sources.h"

#include <QChar>
#include <QString>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <climits>
#include <unistd.h>

namespace kovra::viewer {

namespace {

QStringList graphemesOf(const QString& text)
{
    QStringList out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    // Bounded by the text's length: every step moves at least one unit.
    for (qsizetype guard = 0; guard <= text.size(); ++guard) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        if (next > start)
            out << text.mid(start, next - start);
        start = next;
    }
    return out;
}

qsizetype graphemeCount(const QString& text)
{
    return graphemesOf(text).size();
}

bool allNumericPiece(const QString& piece)
{
    for (const QChar c : piece) {
        if (!c.isNumber() && !c.isSurrogate())
            return false;
    }
    return !piece.isEmpty();
}

QString trimSpacesAndTabs(const QString& text)
{
    qsizetype begin = 0, end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t'))
        ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(begin, end - begin);
}

// The end (in UTF-16 units, past "'s ") of the owner's possessive, counting only when at most 20
// characters come before it; the straight apostrophe first, then the typographic one.
std::optional<qsizetype> possessiveEnd(const QString& text)
{
    for (const QString& form : { QStringLiteral("'s "), QStringLiteral("\u2019s ") }) {
        const qsizetype at = text.indexOf(form);
        if (at >= 0 && graphemeCount(text.left(at)) <= 20)
            return at + form.size();
    }
    return std::nullopt;
}

QString ownerKey(QString text)
{
    return text.replace(QChar(0x2019), QChar(u'\'')).toLower();
}

} // namespace

namespace DeviceDisplayName {

std::string humanized(const std::string& name)
{
    const QString text = QString::fromStdString(name);
    QStringList pieces;
    QString current;
    for (const QChar c : text) {
        if (c == u'_' || c == u'-') {
            if (!current.isEmpty())
                pieces << current;
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.isEmpty())
        pieces << current;
    if (pieces.size() < 2)
        return name;
    for (auto& piece : pieces) {
        if (allNumericPiece(piece))
            continue;
        if (graphemeCount(piece) <= 3 && piece == piece.toUpper())
            continue;
        const QStringList characters = graphemesOf(piece);
        QString rewritten = characters.value(0).toUpper();
        for (qsizetype i = 1; i < characters.size(); ++i)
            rewritten += characters[i].toLower();
        piece = rewritten;
    }
    return pieces.join(u' ').toStdString();
}

std::string shortName(const std::string& name, const std::optional<std::string>& localName)
{
    const std::string humanName = humanized(name);
    const QString h = QString::fromStdString(humanName);
    auto ownEnd = possessiveEnd(h);
    if (!ownEnd || !localName)
        return humanName;
    const QString local = QString::fromStdString(*localName);
    auto localEnd = possessiveEnd(local);
    if (!localEnd)
        return humanName;
    if (ownerKey(h.left(*ownEnd)) != ownerKey(local.left(*localEnd)))
        return humanName;
    const QString rest = trimSpacesAndTabs(h.mid(*ownEnd));
    return rest.isEmpty() ? humanName : rest.toStdString();
}

} // namespace DeviceDisplayName

namespace LocalMac {

std::optional<std::string> computerName()
{
    if (auto info = readForeignFile("/etc/machine-info")) {
        for (const auto& line : QString::fromStdString(*info).split(u'\n')) {
            if (!line.startsWith(u"PRETTY_HOSTNAME="))
                continue;
            QString value = line.mid(16).trimmed();
            if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'')
                && value.back() == value.front())
                value = value.mid(1, value.size() - 2);
            if (!value.isEmpty())
                return value.toStdString();
        }
    }
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0')
        return std::string(host);
    return std::nullopt;
}

std::string shortNameOf(const std::optional<std::string>& name)
{
    const QString trimmed = trimSpacesAndTabs(QString::fromStdString(name.value_or("")));
    QString first = trimmed;
    for (const auto& piece : trimmed.split(u',')) {
        if (!piece.isEmpty()) {
            first = piece;
            break;
        }
    }
    QString result = trimSpacesAndTabs(first);
    result.replace(QStringLiteral("Macbook"), QStringLiteral("MacBook"));
    result.replace(QStringLiteral("Macpro"), QStringLiteral("Mac Pro"));
    result.replace(QStringLiteral("Imac"), QStringLiteral("iMac"));
    result.replace(QStringLiteral("Mac Mini"), QStringLiteral("Mac mini"));
    if (result.isEmpty() || graphemeCount(result) >= 29)
        return "this computer";
    return result.toStdString();
}

const std::string& shortName()
{
    static const std::string once = shortNameOf(computerName());
    return once;
}

} // namespace LocalMac

} // namespace kovra::viewer
