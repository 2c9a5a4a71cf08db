#include "app/shell/platform_words.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <utility>

namespace kovra {
namespace {

// A word starts a sentence at the text's start or after an end mark, a bullet or a line break.
bool startsSentence(const QString& text, qsizetype at)
{
    qsizetype i = at - 1;
    while (i >= 0 && text[i] == QLatin1Char(' '))
        --i;
    if (i < 0)
        return true;
    const QChar before = text[i];
    return before == QLatin1Char('.') || before == QLatin1Char('!') || before == QLatin1Char('?')
        || before == QChar(0x00b7) || before == QLatin1Char('\n') || before == QChar(0x2014);
}

QString replaceNoun(const QString& text, const QRegularExpression& pattern, const QString& lower)
{
    QString out;
    qsizetype last = 0;
    auto matches = pattern.globalMatch(text);
    while (matches.hasNext()) {
        const auto match = matches.next();
        out += text.mid(last, match.capturedStart() - last);
        QString word = lower + match.captured(1);
        if (startsSentence(text, match.capturedStart()))
            word[0] = word[0].toUpper();
        out += word;
        last = match.capturedEnd();
    }
    return out + text.mid(last);
}

QString renderKeys(const QString& text)
{
    static const std::array<std::pair<QChar, const char*>, 5> names { {
        { QChar(0x2318), "Super" }, // ⌘
        { QChar(0x2325), "Alt" }, // ⌥
        { QChar(0x2303), "Ctrl" }, // ⌃
        { QChar(0x21e7), "Shift" }, // ⇧
        { QChar(0x21a9), "Enter" }, // ↩
    } };
    const auto nameOf = [&](QChar c) -> const char* {
        for (const auto& [glyph, name] : names)
            if (glyph == c)
                return name;
        return nullptr;
    };
    QString out;
    out.reserve(text.size() + 16);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char* name = nameOf(text[i]);
        if (!name) {
            out += text[i];
            continue;
        }
        out += QLatin1String(name);
        // A modifier joins the key after it; a glyph alone (or before a space) is just its name.
        const bool modifier = text[i] != QChar(0x21a9);
        if (modifier && i + 1 < text.size() && (text[i + 1].isLetterOrNumber() || nameOf(text[i + 1])))
            out += QLatin1Char('+');
    }
    return out;
}

QString renderFree(const QString& text)
{
    // "Mac" alone: not a product ("Mac mini", "Mac Pro", "Mac Studio") nor part of a longer word.
    static const QRegularExpression mac(QStringLiteral("\\bMac(s?)\\b(?!\\s+(?:mini|Pro|Studio)\\b)(?!-)"));
    static const QRegularExpression phone(QStringLiteral("\\biPhone(s?)\\b"));
    QString out = renderKeys(text);
    out = replaceNoun(out, mac, QStringLiteral("computer"));
    out = replaceNoun(out, phone, QStringLiteral("phone"));
    return out;
}

} // namespace

QString platformText(const QString& text, const QStringList& verbatim)
{
    // Each verbatim part (longest first) stands as one private-use character while the rest is
    // rendered, so it is neither rewritten nor read as a sentence's start; then it is put back.
    QStringList kept;
    for (const QString& keep : verbatim)
        if (!keep.isEmpty() && text.contains(keep) && !kept.contains(keep))
            kept.append(keep);
    std::sort(
        kept.begin(), kept.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    constexpr char16_t kFirstMark = 0xE000;
    QString masked = text;
    for (qsizetype i = 0; i < kept.size() && i < 0x1000; ++i)
        masked.replace(kept[i], QString(QChar(char16_t(kFirstMark + i))));
    QString out = renderFree(masked);
    for (qsizetype i = 0; i < kept.size() && i < 0x1000; ++i)
        out.replace(QChar(char16_t(kFirstMark + i)), kept[i]);
    return out;
}

} // namespace kovra
