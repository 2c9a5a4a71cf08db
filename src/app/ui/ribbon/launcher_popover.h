// The launcher that opens from the ribbon's search item: one field filters one list of host apps
// and session commands; ↑ ↓ move, ↩ runs, ⌘↩ shows only that app, ⌘D marks a favourite. After a
// run it closes itself (and tells its owner). A popup window; the ranking lives in LauncherModel.
#pragma once

#include "app/viewer/ribbon/launcher_model.h"

#include <QFrame>

#include <functional>

class QLabel;
class QLineEdit;
class QScrollArea;

namespace kovra {
class ThemeStore;
}

namespace kovra::ui {

class LauncherList;

class RibbonSearchPopover : public QFrame {
    Q_OBJECT
public:
    /// `setup.onRun` is called after a row's action ran; the popover then closes itself.
    RibbonSearchPopover(viewer::LauncherModel::Setup setup, ThemeStore& theme, QWidget* parent = nullptr);
    ~RibbonSearchPopover() override;

    viewer::LauncherModel& model() { return model_; }
    QLineEdit* field() const { return field_; }
    /// The ids of the rows shown, in order.
    std::vector<std::string> shownIds() const;
    /// Rebuilds the list (the session's facts changed); the selection keeps its index.
    void refresh();
    /// Shows the popover below (or, for a column bar, beside) `anchorGlobal`.
    void popUp(const QRect& anchorGlobal, bool beside);

signals:
    void closed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void layoutForResults();
    void scrollToSelection();
    ThemeStore& theme_;
    viewer::LauncherModel model_;
    QLineEdit* field_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    LauncherList* list_ = nullptr;
    QLabel* nothing_ = nullptr;
    QWidget* footer_ = nullptr;
    QWidget* divider_ = nullptr;
};

} // namespace kovra::ui
