#include "scene_steps.h"

#include "viewer_demo_parts.h"

#include <QDir>

namespace kovra::scenes {

std::string picturePath(const SceneOptions& options, const std::string& file)
{
    if (options.pngFolder.empty())
        return {};
    QDir().mkpath(QString::fromStdString(options.pngFolder));
    return options.pngFolder + "/" + file;
}

bool keepPicture(SceneOutcome& outcome, const SceneOptions& options, const std::string& file,
    const std::optional<glass::WindowGrab>& grab)
{
    const std::string path = picturePath(options, file);
    if (path.empty())
        return true;
    if (!grab || !glass::savePng(*grab, QString::fromStdString(path)))
        return false;
    outcome.pngs.push_back(path);
    return true;
}

} // namespace kovra::scenes
