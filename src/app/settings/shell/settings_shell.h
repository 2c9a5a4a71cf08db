// The frame of the settings window: a sidebar (title, search box, one entry per pane, the build
// label at its foot), a hairline, and a scrolling column at most 640 wide showing the chosen pane
// (header card, then its blocks) or, while a search is typed, every block it finds under a link to
// its pane. Main thread.
#pragma once

#include "app/settings/blocks/block_view.h"
#include "app/settings/shell/settings_search.h"

#include <QAbstractButton>
#include <QScrollArea>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace kovra::settings {

class BrandField;
class SymbolView;

/// One pane entry of the sidebar: its icon, its title, the accent tint while selected.
class SettingsSidebarRow : public QAbstractButton {
    Q_OBJECT
public:
    SettingsSidebarRow(ThemeStore& theme, const SettingsSection& section, QWidget* parent = nullptr);
    const SettingsSection& section() const { return section_; }
    bool selected() const { return isChecked(); }
    void setSelected(bool selected);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void nextCheckState() override { }

private:
    ThemeStore& theme_;
    const SettingsSection& section_;
};

/// A pane's header card: the icon tile, the title and the pane's sentence.
class SettingsHeader : public QWidget {
    Q_OBJECT
public:
    SettingsHeader(ThemeStore& theme, const SettingsSection& section, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ThemeStore& theme_;
};

/// The scrolling column: content inset 24, at most 640 wide (insets included), at the top left.
class SettingsColumn : public QScrollArea {
    Q_OBJECT
public:
    explicit SettingsColumn(QWidget* parent = nullptr);
    /// The column's stack (spacing 16).
    QVBoxLayout* stack() const { return stack_; }
    QWidget* page() const { return page_; }

private:
    QWidget* page_;
    QVBoxLayout* stack_;
};

class SettingsSearchShell : public QWidget {
    Q_OBJECT
public:
    SettingsSearchShell(
        SettingsBlockInputs inputs, Binding<QString> pane, Binding<QString> query, QWidget* parent = nullptr);

    /// Shows the record: the chosen pane or the search's hits, every shown block rendered anew.
    void render(const SettingsBindings& b);

    BrandField* searchField() const { return search_; }
    const std::vector<SettingsSidebarRow*>& sidebarRows() const { return rows_; }
    QLabel* footLabel() const { return foot_; }
    SettingsColumn* column() const { return column_; }
    /// The block views shown now, top to bottom.
    const std::vector<SettingsBlockView*>& shownBlocks() const { return blocks_; }
    /// While searching: the hits shown, and each hit's link to its pane.
    const std::vector<SettingsSearchHit>& shownHits() const { return hits_; }
    const std::vector<QAbstractButton*>& resultLinks() const { return links_; }
    /// The "Nothing matches" text while a search finds nothing; else null.
    QLabel* emptyText() const { return empty_; }
    /// The header card shown while browsing; else null.
    SettingsHeader* header() const { return header_; }
    /// The pane shown while browsing (none while searching).
    std::optional<QString> shownPane() const { return shownPane_; }

private:
    void pick(const SettingsSection& section);
    void clearDetail();
    void addBlock(SettingsBlock block, QWidget* host, QVBoxLayout* into);
    bool blockPresent(SettingsBlock block) const;

    SettingsBlockInputs inputs_;
    Binding<QString> pane_;
    Binding<QString> query_;
    BrandField* search_;
    std::vector<SettingsSidebarRow*> rows_;
    QLabel* foot_;
    SettingsColumn* column_;
    std::vector<SettingsBlockView*> blocks_;
    std::vector<SettingsSearchHit> hits_;
    std::vector<QAbstractButton*> links_;
    QLabel* empty_ = nullptr;
    SettingsHeader* header_ = nullptr;
    std::optional<QString> shownPane_;
    bool showingResults_ = false;
    QString loggedQuery_; // the search last said in the log
};

/// The window's layout root: the shell for the one layout there is.
class SettingsRoot : public QWidget {
    Q_OBJECT
public:
    SettingsRoot(SettingsIA ia, SettingsBlockInputs inputs, Binding<QString> pane, Binding<QString> query,
        QWidget* parent = nullptr);
    void render(const SettingsBindings& b) { shell_->render(b); }
    SettingsSearchShell* shell() const { return shell_; }

private:
    SettingsSearchShell* shell_;
};

} // namespace kovra::settings
