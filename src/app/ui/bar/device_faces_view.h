// The device picker's mode switcher and its two small faces: the simple face (one device forward,
// one big button, the others behind a toggle) and the command face (a type-to-filter list where
// Return opens the first row). The rules are in viewer/bar's DeviceFaces.
#pragma once

#include "app/viewer/bar/device_faces.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QLabel;

namespace kovra::ui {

/// What both faces are fed by the picker.
struct DeviceFaceInputs {
    std::vector<ViewerDevice> devices;
    DeviceFaces::OnLAN onLAN;
    std::optional<std::string> connecting;
    std::function<void(const ViewerDevice&)> onControl;
    DeviceFaces::Alias alias;
};

class FacetSwitcher : public QWidget {
    Q_OBJECT
public:
    explicit FacetSwitcher(FacetStore& store, QWidget* parent = nullptr);
    QPushButton* pill(KovraFacet facet) const;

private:
    void refresh();
    FacetStore& store_;
    std::vector<QPushButton*> pills_;
};

class SimpleDeviceFace : public QWidget {
    Q_OBJECT
public:
    SimpleDeviceFace(
        DeviceFaceInputs inputs, std::function<void()> onOtherDevices, QWidget* parent = nullptr);
    void setInputs(DeviceFaceInputs inputs);
    /// The big button ("Control <name>"), the toggle and the rows of the open list (tests, a11y).
    QPushButton* bigButton() const { return big_; }
    QPushButton* toggle() const { return toggle_; }
    std::vector<QPushButton*> rows() const { return rows_; }
    QPushButton* dashboardButton() const { return dashboard_; }
    /// The primary device's platform tile (none in the empty state).
    QWidget* platformTile() const { return tile_; }
    std::optional<std::string> primaryId() const;

private:
    void rebuild();
    DeviceFaceInputs inputs_;
    std::function<void()> onOtherDevices_;
    bool picking_ = false;
    std::optional<std::string> pickedId_;
    QVBoxLayout* layout_;
    QPushButton* big_ = nullptr;
    QPushButton* toggle_ = nullptr;
    QPushButton* dashboard_ = nullptr;
    QWidget* tile_ = nullptr;
    std::vector<QPushButton*> rows_;
};

class CommandDeviceFace : public QWidget {
    Q_OBJECT
public:
    explicit CommandDeviceFace(DeviceFaceInputs inputs, QWidget* parent = nullptr);
    void setInputs(DeviceFaceInputs inputs);
    QLineEdit* field() const { return field_; }
    std::vector<QPushButton*> rows() const { return rows_; }
    QString message() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    DeviceFaceInputs inputs_;
    QLineEdit* field_;
    QLabel* message_;
    QVBoxLayout* list_;
    std::vector<QPushButton*> rows_;
};

} // namespace kovra::ui
