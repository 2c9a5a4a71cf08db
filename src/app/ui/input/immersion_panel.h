// The capture chip's popover content: four level tiles, the hand-back button, session rows, the
// More section (gestures, dictation, full screen, the chords in force). Without a way to grab the
// keyboard it shows only the grant button and a sentence.
#pragma once

#include "app/viewer/input/capture_level.h"
#include "platform/defaults.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QPushButton;
class QLabel;
class QVBoxLayout;

namespace kovra {
class ThemeStore;
}

namespace kovra::ui {

/// What the panel asks of the key tap and the gesture tap.
struct ImmersionPanelActions {
    std::function<void(viewer::CaptureLevel)> setLevel;
    std::function<void()> handKeyboardBack;
    std::function<void()> syncGestures; // after "viewer.capture.gestures" changed
    std::function<void()> sendClipboard; // optional rows: absent when empty
    std::function<void()> fullscreen;
    std::function<void()> disconnect;
    std::function<void()> dismiss;
    std::function<void(const std::string&)> log;
};

/// The accessible label of a level tile.
std::string tileAccessibleName(viewer::CaptureLevel level);

class ImmersionPanel : public QWidget {
    Q_OBJECT
public:
    ImmersionPanel(ThemeStore& theme, platform::Defaults defaults, std::string deviceName, bool trusted,
        viewer::CaptureLevel level, std::string tapPointLabel, bool* gestures, ImmersionPanelActions actions,
        QWidget* parent = nullptr);
    /// The live level changed while the panel is open.
    void setLevel(viewer::CaptureLevel level);
    /// Buttons by their text (tests and accessibility).
    QPushButton* button(const QString& text) const;
    QStringList texts() const;

private:
    void rebuild();
    QPushButton* addRow(const QString& title, std::function<void()> action, bool closes);

    ThemeStore& theme_;
    platform::Defaults defaults_;
    std::string deviceName_;
    bool trusted_;
    viewer::CaptureLevel level_;
    std::string tapPointLabel_;
    bool* gestures_;
    ImmersionPanelActions actions_;
    bool showMore_ = false;
    std::string dictationSource_;
    QVBoxLayout* layout_ = nullptr;
};

} // namespace kovra::ui
