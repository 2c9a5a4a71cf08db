// The words of the two host grants as the tray panel and the home window show them: this desktop
// asks no one for them, so a missing one is the X server's, and the texts say what it lacks.
#pragma once

namespace kovra::ui {

/// The rows' titles: reading the screen, and typing and clicking into it.
inline constexpr const char* kScreenGrantTitle = "Screen capture";
inline constexpr const char* kInputGrantTitle = "Input control";
/// The button that reads both again (and shows what it finds).
inline constexpr const char* kGrantCheckAgain = "Check again";
/// Shown while a grant is missing.
inline constexpr const char* kGrantMissingHint
    = "There is nothing to switch on here: Kovra reads the screen from the X server and types and "
      "clicks through its XTEST extension. A warning means the X server of this session did not offer "
      "that: check that DISPLAY names it and that it runs with XTEST. The app continues by itself once "
      "it can.";

} // namespace kovra::ui
