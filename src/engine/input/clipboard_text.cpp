#include "engine/input/clipboard_text.h"

#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace kovra::clipboard_text {
namespace {

// Plain ASCII without CR LF pairs: one character per byte. Most clipboard text (and every
// Base64 slice) takes this road without building a UTF-16 copy.
bool isSimpleAscii(std::string_view utf8)
{
    for (std::size_t k = 0; k < utf8.size(); ++k) {
        const auto c = static_cast<unsigned char>(utf8[k]);
        if (c >= 0x80 || (c == '\r' && k + 1 < utf8.size() && utf8[k + 1] == '\n')) {
            return false;
        }
    }
    return true;
}

// A regional indicator (half of a flag) starts at `at`: U+1F1E6...U+1F1FF as a surrogate pair.
bool regionalIndicatorAt(const QString& text, qsizetype at)
{
    return at + 1 < text.size() && text[at].unicode() == 0xD83C && text[at + 1].unicode() >= 0xDDE6
        && text[at + 1].unicode() <= 0xDDFF;
}

// Walks the grapheme boundaries of `text`; `visit(start, end)` returns false to stop.
template <typename Visit> std::size_t walk(const QString& text, Visit&& visit)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    std::size_t count = 0;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = finder.toNextBoundary();
        if (end <= start) { // no further boundary: the rest is one character
            end = text.size();
        }
        // The finder of older Qt releases breaks between the two regional indicators of a
        // flag; pair them from the start of each run as Unicode's rules do.
        if (end == start + 2 && regionalIndicatorAt(text, start) && regionalIndicatorAt(text, end)) {
            const qsizetype next = finder.toNextBoundary();
            end = next > end ? next : text.size();
        }
        ++count;
        if (!visit(start, end)) {
            break;
        }
        start = end;
    }
    return count;
}

} // namespace

std::size_t characterCount(std::string_view utf8)
{
    if (isSimpleAscii(utf8)) {
        return utf8.size();
    }
    const QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
    return walk(text, [](qsizetype, qsizetype) { return true; });
}

std::string leadingCharacters(std::string_view utf8, std::size_t count)
{
    if (isSimpleAscii(utf8)) {
        return std::string(utf8.substr(0, std::min(count, utf8.size())));
    }
    const QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
    qsizetype cut = 0;
    std::size_t taken = 0;
    if (count > 0) {
        walk(text, [&](qsizetype, qsizetype end) {
            cut = end;
            return ++taken < count;
        });
    }
    return text.left(cut).toStdString();
}

std::size_t forEachCharacter(
    std::string_view utf8, std::size_t limit, const std::function<void(QStringView character)>& visit)
{
    const QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
    std::size_t seen = 0;
    return walk(text, [&](qsizetype start, qsizetype end) {
        if (seen < limit) {
            visit(QStringView(text).mid(start, end - start));
            ++seen;
        }
        return true;
    });
}

} // namespace kovra::clipboard_text
