#include "app/settings/shell/settings_search.h"

namespace kovra::settings {

QString trimmedQuery(const QString& query)
{
    qsizetype start = 0, end = query.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(query[start]))
        ++start;
    while (end > start && blank(query[end - 1]))
        --end;
    return query.mid(start, end - start);
}

bool isSearching(const QString& query)
{
    return !trimmedQuery(query).isEmpty();
}

std::vector<SettingsSearchHit> settingsSearch(const QString& query, std::span<const SettingsSection> sections)
{
    const QString needle = trimmedQuery(query).toLower();
    std::vector<SettingsSearchHit> hits;
    for (const SettingsSection& pane : sections) {
        for (const SettingsBlock block : pane.blocks) {
            if (!blockOnThisDesktop(block))
                continue;
            bool hit = needle.isEmpty();
            const auto matches = [&](std::span<const std::string_view> terms) {
                for (const std::string_view term : terms) {
                    if (QString::fromUtf8(term.data(), qsizetype(term.size())).toLower().contains(needle))
                        return true;
                }
                return false;
            };
            if (!hit)
                hit = matches(keywords(block)) || matches(rowLabels(block));
            if (hit)
                hits.push_back({ &pane, block });
        }
    }
    return hits;
}

QString nothingMatches(const QString& query)
{
    return QStringLiteral("Nothing matches \u201C") + query + QStringLiteral("\u201D.");
}

} // namespace kovra::settings
