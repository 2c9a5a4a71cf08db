// A block drawn from its rows: the block gives the groups its rules yield for the current record
// and each row's control; the base draws them with the settings rows and groups, builds them anew
// only when what they show changed (so a text box keeps its focus while the person types) and
// otherwise lets every control follow its binding. Main thread.
#pragma once

#include "app/settings/blocks/block_rows.h"
#include "app/settings/blocks/block_view.h"

#include <QLabel>

#include <map>
#include <optional>

namespace kovra::settings {

/// What a row carries: its control widget (rows and content), or its switch or choice binding.
struct RowControl {
    QWidget* widget = nullptr;
    std::optional<Binding<bool>> toggle;
    std::optional<QString> axID;
    std::optional<Binding<QString>> choice;
    std::vector<SettingsBindings::Option> options;
    int segmentWidth = 100;

    static RowControl of(QWidget* widget);
    static RowControl switchOf(Binding<bool> binding, std::optional<QString> axID = std::nullopt);
    static RowControl choiceOf(
        std::vector<SettingsBindings::Option> options, Binding<QString> selection, int segmentWidth);
};

class RowsBlockView : public SettingsBlockView {
    Q_OBJECT
public:
    using SettingsBlockView::SettingsBlockView;
    void render(const SettingsBindings& b) override;
    /// The groups for the record last rendered.
    virtual std::vector<BlockGroup> groups() const = 0;
    /// The groups as drawn now.
    const std::vector<BlockGroup>& shown() const { return shown_; }
    /// The drawn row named `key` (a SettingsRow, a line or content), else null.
    QWidget* rowWidget(const std::string& key) const;

public slots:
    /// Renders the last record again (after a control's write landed in its store, or a shared
    /// part published news); nothing before the first record arrived, and nothing while the block
    /// is off screen (a block the window let go of may outlive the window's theme and tips).
    void rerender()
    {
        if (rendered_ && isVisible())
            render(b_);
    }

protected:
    /// The control of one row (not called for lines).
    virtual RowControl control(const BlockRow& row) = 0;
    /// Words drawn outside the groups' rows (an address, a code); a change builds the block anew.
    virtual QString shownWords() const { return {}; }
    /// Renders the last record again on the next turn of the event loop, after a control's write
    /// landed in its store.
    void renderSoon();
    /// Tells the window a stored value of the block's own changed (every shown copy redraws).
    void storedChanged();
    void showEvent(QShowEvent* event) override;
    /// Each time the block comes on screen.
    virtual void appeared() { }

    SettingsBindings b_;

private:
    bool rendered_ = false; ///< a record was rendered (a block may come on screen before)
    std::vector<BlockGroup> shown_;
    std::map<std::string, QWidget*> rows_;
};

/// Plain text in the system font at `points` and `weight`, selectable for copying when asked, in
/// the monospaced design when `mono`.
QLabel* blockText(const QString& text, double points, QFont::Weight weight, const QColor& colour,
    bool selectable = false, bool mono = false, QWidget* parent = nullptr);
/// The same, wrapping onto as many lines as it needs.
QLabel* wrappedText(const QString& text, double points, QFont::Weight weight, const QColor& colour,
    QWidget* parent = nullptr);
/// `inner` in a holder inset `x` left and right and `y` above and below.
QWidget* padded(QWidget* inner, int x, int y);
/// `inner` in a holder exactly `width` wide (its height follows the inner widget's).
QWidget* fixedWidth(QWidget* inner, int width);
/// A drop-down menu in the window's dark flat look.
void styleMenu(QWidget* menu);
/// A plain borderless button showing a symbol (a disclosure chevron, a reset arrow).
QAbstractButton* symbolButton(const QString& symbol, double points, QSize box, const QColor& colour,
    std::function<void()> action, QWidget* parent = nullptr);
inline QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}
inline std::optional<QString> qs(const std::optional<std::string>& text)
{
    return text ? std::optional<QString>(QString::fromStdString(*text)) : std::nullopt;
}

} // namespace kovra::settings
