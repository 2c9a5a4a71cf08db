// TEMPORARY stand-in until the shared scene framework is merged.
#pragma once

#include <QImage>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra::scenes {

class TwoComputers;

struct SceneOptions {
    QString pngFolder;
};

struct SceneOutcome {
    std::string name;
    std::optional<std::string> skipped;
    std::optional<std::string> failedStep;
    std::vector<std::pair<std::string, std::string>> figures;
    std::vector<std::string> pngs;
};

using SceneFunction = std::function<SceneOutcome(TwoComputers&, const SceneOptions&)>;

SceneOutcome lockScene(TwoComputers& computers, const SceneOptions& options);
SceneOutcome windowScene(TwoComputers& computers, const SceneOptions& options);
SceneOutcome fitScene(TwoComputers& computers, const SceneOptions& options);
SceneOutcome cableScene(TwoComputers& computers, const SceneOptions& options);

} // namespace kovra::scenes
