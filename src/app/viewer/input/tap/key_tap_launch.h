// Hooks the key tap into the app shell: its two self-test switches and its quit step.
#pragma once

namespace kovra {
class LaunchSwitches;
class QuitSequence;
} // namespace kovra

namespace kovra::viewer {

/// "--keyhook-selftest" and "--remote-input-selftest".
void attachKeyTapSwitches(LaunchSwitches& switches);
/// At the "key-tap" quit anchor: the keyboard is let go, the session ended, and the remote-input
/// file left saying nothing is forwarded.
void installKeyTapQuitStep(QuitSequence& quit);

} // namespace kovra::viewer
