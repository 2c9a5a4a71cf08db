// Scenes: two computers on one machine used as a person uses them, each scene a function judged from
// outside. The demo (--scenes) and the end-to-end test run the same functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra::scenes {

class TwoComputers;

/// How one scene went: skipped (with the reason), failed (at "step: why") or passed, with its
/// figures (the unit in the name) and the pictures it wrote.
struct SceneOutcome {
    std::string name;
    std::optional<std::string> skipped;
    std::optional<std::string> failedStep;
    std::vector<std::pair<std::string, double>> figures;
    std::vector<std::string> pngs;
    std::vector<std::string> notes; ///< what the output says besides (where a secret was kept …)

    bool passed() const { return !skipped && !failedStep; }
};

/// Where a scene writes its pictures (a folder; empty: none are written).
struct SceneOptions {
    std::string pngFolder;
};

using SceneFunction = std::function<SceneOutcome(TwoComputers&, const SceneOptions&)>;

struct Scene {
    std::string name;
    std::string what; ///< one line: what a person does in it
    SceneFunction run;
};

/// Every scene, in the order a run takes them: "pairing", "tray", "signin", "lock", "window", "fit",
/// "cable", "ribbon", "approval", "quit".
const std::vector<Scene>& allScenes();
/// The scene of that name; none when there is no such scene.
const Scene* findScene(const std::string& name);
/// The scenes a comma-separated list names ("all" or empty: every scene); the unknown names go to
/// `unknown`.
std::vector<const Scene*> pickScenes(const std::string& list, std::vector<std::string>* unknown = nullptr);

/// Runs `scene` on `computers`, then checks that both computers are as they were; an exception
/// becomes the failed step, a computer left changed fails the scene at "clean end".
SceneOutcome runScene(const Scene& scene, TwoComputers& computers, const SceneOptions& options);

/// The scene functions (one file each).
SceneOutcome trayScene(TwoComputers& computers, const SceneOptions& options);
SceneOutcome signInScene(TwoComputers& computers, const SceneOptions& options);
SceneOutcome pairingScene(TwoComputers& computers, const SceneOptions& options);
SceneOutcome lockScene(TwoComputers& computers, const SceneOptions& options);
SceneOutcome windowScene(TwoComputers& computers, const SceneOptions& options);
SceneOutcome fitScene(TwoComputers& computers, const SceneOptions& options);
SceneOutcome cableScene(TwoComputers& computers, const SceneOptions& options);
SceneOutcome ribbonScene(TwoComputers& computers, const SceneOptions& options);
SceneOutcome approvalScene(TwoComputers& computers, const SceneOptions& options);
SceneOutcome quitScene(TwoComputers& computers, const SceneOptions& options);
SceneOutcome updateScene(TwoComputers& computers, const SceneOptions& options);

} // namespace kovra::scenes
