// kovra-demo --app-life: the app's life as a person meets it (installed, the permission wizard, the
// settings window, an update under a watching viewer, a tampered one refused), run as its end-to-end
// program (tests/e2e/app_life_test.cpp), then the update cards in a real viewer's session window
// (tests/e2e/viewer_update_card_test.cpp), their pictures going to one folder; prints how each
// stretch went, a failed one's step and reason in one line, and the figures it measured.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace kovra::glass {

struct AppLifeDemoArgs {
    std::string pngFolder = "kovra-app-life"; ///< where the grabs of the X display go
};

/// 0 when every stretch passed, 1 when one failed, 2 when the program is missing.
int runAppLifeDemo(
    const AppLifeDemoArgs& args, FILE* out, FILE* err, const std::function<bool()>& interrupted);

} // namespace kovra::glass
