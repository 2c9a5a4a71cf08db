// The settings pane's window-teleport cards: what Tarnwell is, the switch that lets paired devices
// take single windows from this computer, the windows pulled over to this one (each closable) and
// the launchers made for them (each removable, their folder shown in the file manager).
#pragma once

#include <QWidget>

#include <string>

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace kovra {
class ThemeStore;
}

namespace kovra::ui::home {

class TarnwellSettingsCards : public QWidget {
    Q_OBJECT
public:
    explicit TarnwellSettingsCards(ThemeStore& theme, QWidget* parent = nullptr);
    /// Lists the pulled windows and the launchers again.
    void refresh();
    QCheckBox* shareSwitch() const { return share_; }
    /// The last removal's answer when it failed, else empty.
    QString removeNote() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showShare();
    void listWindows();
    void listLaunchers();

    ThemeStore& theme_;
    QCheckBox* share_ = nullptr;
    QLabel* shareDetail_ = nullptr;
    QLabel* shield_ = nullptr;
    QVBoxLayout* windows_ = nullptr;
    QVBoxLayout* icons_ = nullptr;
    QLabel* iconsFootnote_ = nullptr;
    QLabel* note_ = nullptr;
};

} // namespace kovra::ui::home
