// kovra-demo --scenes [list]: two computers on one machine (tools/demo/scenes) used as a person uses
// them; runs the scenes named (all without a list), writes their pictures and prints their figures
// and how each went (skipped with its reason, failed at its step, passed).
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace kovra::glass {

struct ScenesDemoArgs {
    std::string list; ///< comma-separated scene names; empty or "all": every scene
    std::string pngFolder = "kovra-scenes"; ///< where the pictures go
};

/// 0 when no scene failed (skipped ones do not fail the run), 1 otherwise, 2 for an unknown name.
int runScenesDemo(const ScenesDemoArgs& args, FILE* out, FILE* err, const std::function<bool()>& interrupted);

} // namespace kovra::glass
