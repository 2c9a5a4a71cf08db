// The box that asks whether a staged build installs now ("Install it now? The app will relaunch.").
// Its "Later" is the person's word against a relaunch: it holds the relaunch countdown off for
// that build as the relaunch card's snooze does; when the countdown can no longer wait, the box
// says so and offers "Close" instead. A box closed without a press (the app's quit, the window
// manager) holds nothing off. Main thread.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QMessageBox;

namespace kovra {

class UpdateRelaunch;

/// A box titled "A new version is available" with `text` and the buttons "Install and Relaunch"
/// and "Later" (or "Close"); deleted on close, not yet shown. `answered` gets true for the first
/// button and false for any other ending, after a "Later" has held `countdown`.
QMessageBox* makeInstallQuestion(const QString& text, const std::string& version,
    std::optional<std::int64_t> build, UpdateRelaunch& countdown, std::function<void(bool install)> answered);

} // namespace kovra
