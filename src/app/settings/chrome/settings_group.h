// A titled card of rows and lines with a hairline between each two shown children (a hidden
// child leaves none), and an optional footnote under the card. Main thread.
#pragma once

#include <QWidget>

#include <optional>

class QLabel;
class QVBoxLayout;

namespace kovra {
class ThemeStore;
}

namespace kovra::settings {

/// The card surface: Brand.card, radius 14, a 1-point Brand.line border; paints a hairline
/// (inset 14 on the leading side) above every shown child but the first.
class SettingsCard : public QWidget {
    Q_OBJECT
public:
    explicit SettingsCard(QWidget* parent = nullptr);
    QVBoxLayout* rows() const { return rows_; }
    /// The hairlines drawn now: one between each two shown children.
    int hairlineCount() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QVBoxLayout* rows_;
};

class SettingsGroup : public QWidget {
    Q_OBJECT
public:
    SettingsGroup(ThemeStore& theme, std::optional<QString> title = std::nullopt,
        std::optional<QString> footnote = std::nullopt, QWidget* parent = nullptr);
    /// Adds a row or line to the card (it becomes the card's child); returns it.
    template <class W> W* add(W* row)
    {
        addRow(row);
        return row;
    }
    void addRow(QWidget* row);
    SettingsCard* card() const { return card_; }
    QLabel* titleView() const { return title_; }
    QLabel* footnoteView() const { return footnote_; }
    void setFootnote(const std::optional<QString>& footnote);

private:
    ThemeStore& theme_;
    QLabel* title_ = nullptr;
    SettingsCard* card_;
    QLabel* footnote_ = nullptr;
};

} // namespace kovra::settings
