// A button whose menu lists this machine's audio outputs (the sound server's sinks) and makes
// the chosen one the output of the client's audio.
#pragma once

#include "parlane/views/native_view.h"

#include <QToolButton>

#include <memory>

namespace parlane {

class AudioManager;

/// The button itself: the menu is read again each time it opens; the first entry follows the
/// system default. Main thread.
class AudioRoutePickerView : public QToolButton {
public:
    explicit AudioRoutePickerView(std::shared_ptr<AudioManager> manager, QWidget* parent = nullptr);
    /// Fills the menu from the current outputs (also run when the menu opens).
    void refresh();

private:
    std::shared_ptr<AudioManager> manager_;
};

struct AudioRoutePickerButton : NativeViewRepresentable<AudioRoutePickerView> {
    /// The manager whose output is picked; the shared one when absent.
    std::shared_ptr<AudioManager> manager;
    /// A borderless picker button.
    AudioRoutePickerView* makeView(QWidget* parent) override;
    void updateView(AudioRoutePickerView&) override { }
};

} // namespace parlane
