// The scenes of the features still being finished: each says so instead of passing.
#include "scene_steps.h"

namespace kovra::scenes {
namespace {

SceneOutcome pending(const char* name)
{
    SceneOutcome outcome;
    outcome.name = name;
    outcome.skipped = "this scene is not built yet";
    return outcome;
}

} // namespace

SceneOutcome lockScene(TwoComputers&, const SceneOptions&)
{
    return pending("lock");
}
SceneOutcome windowScene(TwoComputers&, const SceneOptions&)
{
    return pending("window");
}
SceneOutcome fitScene(TwoComputers&, const SceneOptions&)
{
    return pending("fit");
}
SceneOutcome cableScene(TwoComputers&, const SceneOptions&)
{
    return pending("cable");
}

} // namespace kovra::scenes
