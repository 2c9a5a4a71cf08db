// The "Customize the ribbon" sheet: the items in the bar (reorder by dragging) and in the tray
// for the full or the small bar, with Add and Remove buttons and a way back to the recommended
// layout. Every change is stored at once.
#pragma once

#include "app/viewer/ribbon/customize_model.h"

#include <QDialog>

class QLabel;
class QListWidget;
class QPushButton;

namespace kovra {
class ThemeStore;
}

namespace kovra::ui {

class RibbonCustomizeSheet : public QDialog {
    Q_OBJECT
public:
    RibbonCustomizeSheet(viewer::RibbonContext context, viewer::StripOrderStore& store, ThemeStore& theme,
        QWidget* parent = nullptr);
    viewer::CustomizeSheetModel& model() { return model_; }
    QListWidget* barList() const { return bar_; }
    QListWidget* trayList() const { return tray_; }
    QPushButton* recommendedButton() const { return recommended_; }
    /// Shows the full bar (false) or the small bar (true).
    void showForm(bool compact);

private:
    void reload();
    void addRow(QListWidget* list, const std::string& id, bool inBar);
    viewer::CustomizeSheetModel model_;
    ThemeStore& theme_;
    QPushButton* fullButton_ = nullptr;
    QPushButton* smallButton_ = nullptr;
    QLabel* help_ = nullptr;
    QListWidget* bar_ = nullptr;
    QListWidget* tray_ = nullptr;
    QLabel* everything_ = nullptr;
    QPushButton* recommended_ = nullptr;
};

} // namespace kovra::ui
