// The usage block's table: a heading line (Feature, 7 days, 30 days, Year) and one line per
// control with its three counts, a dash for none, each line read out whole by assistive
// technologies. Main thread.
#pragma once

#include "app/journal/usage_summary.h"

#include <QWidget>

namespace kovra {
class ThemeStore;
}

namespace kovra::settings {

class UsageTable : public QWidget {
    Q_OBJECT
public:
    /// Lists the first `count` rows of the summary.
    UsageTable(ThemeStore& theme, const std::vector<UsageSummary::Row>& rows, size_t count,
        QWidget* parent = nullptr);
    /// The listed lines, for tests: each line's label and its three cell texts.
    std::vector<std::vector<QString>> cells() const;

private:
    std::vector<std::vector<QString>> cells_;
};

/// A divider tinted like the window's hairlines, indented 14 on the leading side.
QWidget* indentedDivider(QWidget* parent);

} // namespace kovra::settings
