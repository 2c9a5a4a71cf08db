#pragma once
// Whether a display server answers, asked before a program commits to showing windows on it.

#include <string>

namespace kovra::platform {

// Whether an X server answers at `displayName` (empty: $DISPLAY): a connection is made and closed.
bool displayServerAnswers(const std::string& displayName = {});

} // namespace kovra::platform
