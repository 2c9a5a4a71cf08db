// Two computers on one machine as a person uses them: one case per scene, each the scene function
// that `scripts/demo --scenes` runs, on a pair of computers of its own. A scene that cannot run here
// is skipped with its reason; one that fails names its step.
#include "scene.h"
#include "two_computers.h"

#include <QDir>
#include <gtest/gtest.h>

namespace kovra::scenes {
namespace {

class SceneTest : public ::testing::TestWithParam<std::string> {
protected:
    void TearDown() override
    {
        if (HasFailure())
            std::fprintf(stderr, "--- A's log ---\n%s\n--- B's log ---\n%s\n",
                computers_.log(Computer::A).c_str(), computers_.log(Computer::B).c_str());
        computers_.end();
    }
    TwoComputers computers_;
};

TEST_P(SceneTest, RunsAsAPersonUsesIt)
{
    const Scene* scene = findScene(GetParam());
    ASSERT_TRUE(scene);
    SceneOptions options;
    // The pictures stay with the test's own folder unless a place for them is named.
    options.pngFolder = qEnvironmentVariable("KOVRA_SCENE_PNGS").toStdString();
    const SceneOutcome outcome = runScene(*scene, computers_, options);
    for (const auto& [name, value] : outcome.figures)
        std::printf("%s: %s %.2f\n", scene->name.c_str(), name.c_str(), value);
    for (const auto& note : outcome.notes)
        std::printf("%s: %s\n", scene->name.c_str(), note.c_str());
    if (outcome.skipped)
        GTEST_SKIP() << *outcome.skipped;
    EXPECT_FALSE(outcome.failedStep) << "failed at " << outcome.failedStep.value_or("");
}

INSTANTIATE_TEST_SUITE_P(Scenes, SceneTest,
    ::testing::Values("tray", "signin", "pairing", "lock", "window", "fit", "cable"),
    [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
} // namespace kovra::scenes
