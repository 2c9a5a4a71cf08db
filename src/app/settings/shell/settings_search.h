// The settings search: which blocks a query finds, pane by pane, over every block's keywords and
// row labels. Pure; any thread.
#pragma once

#include "app/settings/settings_ia.h"

#include <QString>

#include <span>
#include <vector>

namespace kovra::settings {

struct SettingsSearchHit {
    const SettingsSection* pane = nullptr;
    SettingsBlock block = SettingsBlock::account;
    bool operator==(const SettingsSearchHit& other) const
    {
        return pane == other.pane && block == other.block;
    }
};

/// The query with spaces and tabs trimmed from both ends (other white space is kept).
QString trimmedQuery(const QString& query);
/// True when the trimmed query is not empty.
bool isSearching(const QString& query);
/// Every (pane, block) whose terms, lower-cased, contain the lower-cased trimmed query; in pane
/// order, then block order. An empty needle finds every block.
std::vector<SettingsSearchHit> settingsSearch(
    const QString& query, std::span<const SettingsSection> sections);
/// "Nothing matches “<query>”." with the query exactly as typed.
QString nothingMatches(const QString& query);

} // namespace kovra::settings
