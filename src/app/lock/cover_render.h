// "--kovra-lock-render-cover <folder> [wallpaper image | live]": draws the cover off screen in
// its characteristic states (8 PNGs), the label on each of its 11 spots (11 PNGs) and
// "spots.json", at 1512 × 982 points with a 32-point top inset, without showing a window.
#pragma once

#include <QImage>

#include <optional>
#include <string>

namespace kovra {

class AppShell;

namespace KovraLockCoverRender {
/// 0 when every file was written, 1 when one was not, 2 without a folder (usage line).
int renderCLI(const std::optional<std::string>& dir, const std::optional<std::string>& wallpaper,
    const std::optional<QImage>& live);
/// The file names written, in order.
const std::vector<std::string>& fileNames();
} // namespace KovraLockCoverRender

/// Attaches the switch's job.
void installCoverRenderSwitch(AppShell& shell);

} // namespace kovra
