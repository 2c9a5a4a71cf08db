#include "app/shell/platform_words.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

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

// Small words a title leaves in lower case.
bool smallWord(const QString& word)
{
    static const QStringList small { "a", "an", "the", "and", "or", "nor", "but", "to", "of", "in", "on",
        "at", "by", "for", "with", "from", "via", "as", "into", "onto", "over", "per" };
    return small.contains(word);
}

// A title ("Fit the Other Mac to This Screen"): no sentence mark, and besides its first word, the
// small words and the nouns being rendered, every word is capitalised, with at least one such word.
bool isTitle(const QString& text)
{
    if (text.contains(QLatin1Char('.')) || text.contains(QLatin1Char('?')) || text.contains(QLatin1Char('!'))
        || text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char(',')))
        return false;
    static const QRegularExpression word(QStringLiteral("[A-Za-z][A-Za-z'\u2019]*"));
    static const QRegularExpression noun(
        QStringLiteral("^(?:Mac|Macs|Mac's|iPhone|iPhones|iPhone's|iPad|iPads|iPad's)$"));
    auto words = word.globalMatch(text);
    bool first = true;
    int capitalised = 0;
    while (words.hasNext()) {
        const QString w = words.next().captured(0);
        if (std::exchange(first, false) || noun.match(w).hasMatch() || smallWord(w))
            continue;
        if (!w[0].isUpper())
            return false;
        ++capitalised;
    }
    return capitalised > 0;
}

// Words of the other platform's desktop, as this one says them; the longer phrases first. Each is
// a pattern and its text here, capitalised where a sentence starts.
struct Phrase {
    QRegularExpression pattern;
    QString here;
};

const std::vector<Phrase>& phrases()
{
    static const std::vector<Phrase> table = [] {
        const auto p = [](const char* pattern, const char* here) {
            return Phrase { QRegularExpression(QString::fromUtf8(pattern)), QString::fromUtf8(here) };
        };
        return std::vector<Phrase> {
            // The window-teleport code name is no word for a person: "Tarnwell: Bring …" is "Bring …".
            p("\\bTarnwell:\\s+", ""),
            p("^Tarnwell$", "Window Picker"),
            p("\\bthe Tarnwell navigator\\b", "the window picker"),
            p("\\bthe macOS lock\\b", "the desktop's screen lock"),
            p("\\bmacOS's\\b", "the desktop's"),
            p("\\bmacOS app\\b", "app"),
            p("\\bmacOS\\b", "your desktop"),
            p("\\bSystem Settings\\b", "Settings"),
            p("\\bMac password\\b", "login password"),
            p("\\bTouch ID\\b", "fingerprint"),
            p("\\bFinder\\b", "the file manager"),
            // Capture lets go when the session window does, whatever gesture the desktop uses.
            p("\\bSwipe to another desktop to leave\\b", "Switch to another window to leave"),
            p("\\s*\\bDesktop swipes stay on [^.]*\\.", ""),
            p("\\btrackpad\\b", "touchpad"),
            p("\\bTrackpad\\b", "Touchpad"),
            p("\\bmenu-bar item\\b", "tray icon"),
            p("\\bmenu bar\\b", "tray"),
            p("\\bmenu-bar\\b", "tray"),
            p("\\bMenu bar\\b", "Tray"),
            p("\\bthe copy in (?:your )?Applications(?: folder)?", "the installed copy"),
            p("\\s+in (?:your )?Applications(?: folder)?\\b", ""),
            p("\\bDock icon(s?)\\b", "launcher icon\\1"),
            p("\\bDock\\b", "task bar"),
        };
    }();
    return table;
}

QString renderPhrases(const QString& text, bool title)
{
    QString out = text;
    for (const Phrase& phrase : phrases()) {
        QString next;
        qsizetype last = 0;
        auto matches = phrase.pattern.globalMatch(out);
        while (matches.hasNext()) {
            const auto match = matches.next();
            next += out.mid(last, match.capturedStart() - last);
            QString here = phrase.here;
            here.replace(QStringLiteral("\\1"), match.captured(1));
            const bool starts = startsSentence(out, match.capturedStart());
            last = match.capturedEnd();
            if (here.isEmpty() && starts && last < out.size()) {
                // A dropped prefix leaves the next word to start the sentence.
                here = out[last].toUpper();
                ++last;
            } else if (!here.isEmpty() && title) {
                QStringList words = here.split(QLatin1Char(' '));
                for (QString& w : words)
                    if (!w.isEmpty() && !smallWord(w))
                        w[0] = w[0].toUpper();
                here = words.join(QLatin1Char(' '));
            } else if (!here.isEmpty() && starts)
                here[0] = here[0].toUpper();
            next += here;
        }
        out = next + out.mid(last);
    }
    return out;
}

QString renderFree(const QString& text)
{
    // "Mac" alone: not a product ("Mac mini", "Mac Pro", "Mac Studio") nor part of a longer word.
    static const QRegularExpression mac(QStringLiteral("\\bMac(s?)\\b(?!\\s+(?:mini|Pro|Studio)\\b)(?!-)"));
    static const QRegularExpression phone(QStringLiteral("\\biPhone(s?)\\b"));
    static const QRegularExpression tablet(QStringLiteral("\\biPad(s?)\\b(?!\\s+(?:Pro|Air|mini)\\b)"));
    // A title keeps its case: "Follow Me Between Your Macs" is "… Your Computers".
    const bool title = isTitle(text);
    QString out = renderPhrases(renderKeys(text), title);
    out = replaceNoun(out, mac, title ? QStringLiteral("Computer") : QStringLiteral("computer"));
    out = replaceNoun(out, phone, title ? QStringLiteral("Phone") : QStringLiteral("phone"));
    out = replaceNoun(out, tablet, title ? QStringLiteral("Tablet") : QStringLiteral("tablet"));
    return out;
}

} // namespace

QString shortcutText(const QKeySequence& sequence)
{
    QStringList chords;
    for (int i = 0; i < sequence.count(); ++i) {
        const QKeyCombination combo = sequence[i];
        const Qt::KeyboardModifiers mods = combo.keyboardModifiers();
        QString chord;
        if (mods & Qt::ControlModifier)
            chord += QStringLiteral("Ctrl+");
        if (mods & Qt::AltModifier)
            chord += QStringLiteral("Alt+");
        if (mods & Qt::ShiftModifier)
            chord += QStringLiteral("Shift+");
        if (mods & Qt::MetaModifier)
            chord += QStringLiteral("Super+");
        chords.append(chord + QKeySequence(QKeyCombination(combo.key())).toString(QKeySequence::NativeText));
    }
    return chords.join(QStringLiteral(", "));
}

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

QString clockText(const QTime& time, const QLocale& locale)
{
    // Shown to the minute, so no seconds: the C locale's short form carries them.
    static const QRegularExpression seconds(QStringLiteral("[:.]s{1,2}"));
    return locale.toString(time, locale.timeFormat(QLocale::ShortFormat).remove(seconds));
}

} // namespace kovra
