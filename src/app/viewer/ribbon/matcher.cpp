#include "app/viewer/ribbon/matcher.h"

#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace kovra::viewer::Matcher {

namespace {

QString withoutControls(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (char32_t c : text.toUcs4()) {
        const auto cat = QChar::category(c);
        if (cat == QChar::Other_Control || cat == QChar::Other_Format)
            continue;
        out.append(QString::fromUcs4(&c, 1));
    }
    return out;
}

// Accents off (decomposed, combining marks dropped), then compatibility forms composed, which
// folds full- and half-width forms onto their plain letters. Case is left alone.
QString foldedKeepingCase(const QString& text)
{
    QString out;
    const QString decomposed = text.normalized(QString::NormalizationForm_D);
    for (char32_t c : decomposed.toUcs4()) {
        if (QChar::category(c) == QChar::Mark_NonSpacing || QChar::category(c) == QChar::Mark_Enclosing)
            continue;
        out.append(QString::fromUcs4(&c, 1));
    }
    return out.normalized(QString::NormalizationForm_KC);
}

QString matcherNormalized(const QString& text)
{
    return foldedKeepingCase(withoutControls(text)).toCaseFolded().toLower();
}

std::vector<QString> graphemes(const QString& text)
{
    std::vector<QString> out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype next = finder.toNextBoundary(); next != -1; next = finder.toNextBoundary()) {
        if (next > start)
            out.push_back(text.mid(start, next - start));
        start = next;
    }
    return out;
}

char32_t leadScalar(const std::string& character)
{
    const auto ucs = QString::fromStdString(character).toUcs4();
    return ucs.isEmpty() ? 0 : ucs.front();
}

bool alphanumeric(char32_t c)
{
    return QChar::isLetterOrNumber(c);
}

std::vector<int> rangeOf(int from, int count)
{
    std::vector<int> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        out[static_cast<std::size_t>(i)] = from + i;
    return out;
}

} // namespace

std::string normalize(const std::string& text)
{
    return matcherNormalized(QString::fromStdString(text)).toStdString();
}

std::vector<std::string> characters(const std::string& text)
{
    std::vector<std::string> out;
    for (const QString& g : graphemes(QString::fromStdString(text)))
        out.push_back(g.toStdString());
    return out;
}

std::vector<int> wordStarts(const std::vector<std::string>& chars)
{
    std::vector<int> starts;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = leadScalar(chars[i]);
        if (i == 0) {
            if (alphanumeric(c))
                starts.push_back(0);
            continue;
        }
        const char32_t before = leadScalar(chars[i - 1]);
        const bool afterBreak = !alphanumeric(before) && alphanumeric(c);
        const bool hump = QChar::isLower(before) && QChar::isUpper(c);
        // The last capital of a run of capitals before a lower-case letter starts the next word
        // ("XTerm", "HTMLEditor"), so "term" finds XTerm.
        const bool runEnd = QChar::isUpper(before) && QChar::isUpper(c) && i + 1 < chars.size()
            && QChar::isLower(leadScalar(chars[i + 1]));
        if (afterBreak || hump || runEnd)
            starts.push_back(static_cast<int>(i));
    }
    return starts;
}

std::optional<MatchResult> score(const std::string& query, const std::string& candidate)
{
    const auto q = characters(normalize(query));
    if (q.empty())
        return MatchResult {};
    const auto c = characters(normalize(candidate));
    if (c.empty())
        return std::nullopt;
    const auto r
        = characters(foldedKeepingCase(withoutControls(QString::fromStdString(candidate))).toStdString());
    const auto starts = wordStarts(r);
    const int nq = static_cast<int>(q.size());
    const int nc = static_cast<int>(c.size());
    const int ns = static_cast<int>(starts.size());

    if (c == q)
        return MatchResult { Matcher::exact, rangeOf(0, nc) };
    if (nc >= nq && std::equal(q.begin(), q.end(), c.begin()))
        return MatchResult { Matcher::prefix + std::max(0, 500 - (nc - nq)), rangeOf(0, nq) };

    if (nq >= 2 && ns >= nq) {
        std::vector<int> matched;
        std::size_t next = 0;
        for (const auto& qc : q) {
            bool found = false;
            while (next < starts.size()) {
                const int s = starts[next++];
                if (s >= nc)
                    continue;
                if (c[static_cast<std::size_t>(s)] == qc) {
                    matched.push_back(s);
                    found = true;
                    break;
                }
            }
            if (!found) {
                matched.clear();
                break;
            }
        }
        if (!matched.empty()) {
            const int p = matched.front();
            return MatchResult { Matcher::initials + std::max(0, 500 - 10 * p - 20 * (ns - nq)), matched };
        }
    }

    for (int s : starts) {
        if (s == 0 || s + nq > nc)
            continue;
        if (std::equal(q.begin(), q.end(), c.begin() + s))
            return MatchResult { Matcher::wordPrefix + std::max(0, 500 - 5 * s - (nc - nq)), rangeOf(s, nq) };
    }
    return std::nullopt;
}

} // namespace kovra::viewer::Matcher
