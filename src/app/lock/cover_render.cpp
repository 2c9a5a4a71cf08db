#include "app/lock/cover_render.h"

#include "app/lock/cover_view.h"
#include "app/shell/app_shell.h"
#include "app/shell/launch_switches.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace kovra {

namespace {

constexpr double kWidth = 1512, kHeight = 982, kInset = 32;

struct Shot {
    const char* file;
    KovraLockCoverState state;
    bool dragged = false;
};

const std::vector<Shot>& shots()
{
    static const std::vector<Shot> list {
        { "cover-idle.png", { 0, "", false, true, false, false, false } },
        { "cover-awake.png", { 0, "", false, true, true, true, false } },
        { "cover-typing.png", { 9, "", false, true, true, true, false } },
        { "cover-long.png", { 24, "", false, true, true, true, false } },
        { "cover-longest.png", { 96, "", false, true, true, false, false } },
        { "cover-caps.png", { 0, "", false, true, true, false, true } },
        { "cover-wrong.png",
            { 0, "That password is not right. Try again.", true, true, false, false, false } },
        { "cover-drag.png", { 0, "", false, true, false, false, false }, true },
    };
    return list;
}

void say(const std::string& line)
{
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// One cover drawn off screen to a PNG file; false when the image or the file failed.
bool renderOne(const std::filesystem::path& file, const KovraLockCoverState& state, KovraLockBadgeSpot spot,
    bool dragged, const KovraLockIdentity& identity, const QImage& wallpaper, const QDateTime& now)
{
    KovraLockCoverView view;
    view.resize(int(kWidth), int(kHeight));
    view.setState(state);
    view.setIdentity(identity);
    view.setTopInset(kInset);
    view.setWallpaper(wallpaper);
    view.setNow(now);
    view.land(spot, false);
    if (dragged)
        view.drag(QPointF(kWidth * 0.72, kHeight * 0.62));
    QImage image(int(kWidth), int(kHeight), QImage::Format_RGB32);
    if (image.isNull())
        return false;
    {
        QPainter p(&image);
        view.paintCover(p);
    }
    return image.save(QString::fromStdString(file.string()), "PNG");
}

} // namespace

const std::vector<std::string>& KovraLockCoverRender::fileNames()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& shot : shots())
            out.push_back(shot.file);
        for (auto spot : BadgeSpots::all())
            out.push_back("spot-" + BadgeSpots::rawValue(spot) + ".png");
        out.push_back("spots.json");
        return out;
    }();
    return names;
}

int KovraLockCoverRender::renderCLI(const std::optional<std::string>& dir,
    const std::optional<std::string>& wallpaperPath, const std::optional<QImage>& live)
{
    if (!dir) {
        say("usage: --kovra-lock-render-cover <dir> [wallpaper image | live]");
        return 2;
    }
    const std::filesystem::path folder(*dir);
    std::error_code error;
    std::filesystem::create_directories(folder, error); // a failure shows in the writes below
    QImage wallpaper;
    if (live) {
        wallpaper = *live;
    } else if (wallpaperPath) {
        const QImage picture(QString::fromStdString(*wallpaperPath));
        if (!picture.isNull())
            wallpaper = KovraLockLook::compose(picture, 3024, 1964, 2);
    }
    const KovraLockIdentity identity = KovraLockIdentity::current();
    // One time for every picture, so they differ only where their states do.
    const QDateTime now = QDateTime::currentDateTime();
    bool written = true;
    for (const auto& shot : shots()) {
        if (!(written = renderOne(folder / shot.file, shot.state, KovraLockBadgeSpot::aboveName, shot.dragged,
                  identity, wallpaper, now)))
            break;
    }
    for (auto spot : BadgeSpots::all()) {
        if (!written)
            break;
        written = renderOne(folder / ("spot-" + BadgeSpots::rawValue(spot) + ".png"),
            { 0, "", false, true, false, false, false }, spot, false, identity, wallpaper, now);
    }
    const QSizeF badge = KovraLockCoverView::badgeSize();
    auto spots = nlohmann::json::array();
    for (auto spot : BadgeSpots::all()) {
        const QPointF p = BadgeSpots::point(spot, QSizeF(kWidth, kHeight), badge, kInset);
        spots.push_back({ { "id", BadgeSpots::rawValue(spot) }, { "x", p.x() }, { "y", kHeight - p.y() } });
    }
    if (written) {
        const nlohmann::json doc { { "width", kWidth }, { "height", kHeight },
            { "badgeWidth", badge.width() }, { "badgeHeight", badge.height() }, { "standard", "aboveName" },
            { "spots", spots } };
        std::ofstream out(folder / "spots.json", std::ios::binary | std::ios::trunc);
        out << doc.dump(2) << "\n";
        out.close();
        written = bool(out);
    }
    if (written) {
        say("wrote the covers, " + std::to_string(spots.size()) + " spots and spots.json to "
            + folder.string());
        return 0;
    }
    say("FAILED writing covers to " + folder.string());
    return 1;
}

void installCoverRenderSwitch(AppShell& shell)
{
    shell.switches().attach(
        QStringLiteral("--kovra-lock-render-cover"),
        [](const QStringList& arguments) {
            const qsizetype at = arguments.indexOf(QStringLiteral("--kovra-lock-render-cover"));
            std::vector<std::string> rest;
            for (qsizetype i = at + 1; i < arguments.size() && rest.size() < 2; ++i)
                rest.push_back(arguments[i].toStdString());
            if (rest.empty())
                return KovraLockCoverRender::renderCLI(std::nullopt, std::nullopt, std::nullopt);
            if (rest.size() == 1 || rest[1] != "live")
                return KovraLockCoverRender::renderCLI(
                    rest[0], rest.size() > 1 ? std::optional(rest[1]) : std::nullopt, std::nullopt);
            // "live": the main screen's wallpaper as the lock captures it, or a NOT MEASURED line.
            const std::string folder = rest[0];
            QTimer::singleShot(30000, qApp, [] {
                say("NOT MEASURED: no wallpaper after 30 s");
                QCoreApplication::exit(1);
            });
            KovraLockLook::refresh([](const std::string& line) { say(line); },
                [folder] {
                    const auto id = KovraLockLook::displayId(QGuiApplication::primaryScreen());
                    const auto& pictures = KovraLockLook::wallpapers();
                    const auto found = id ? pictures.find(*id) : pictures.end();
                    if (found == pictures.end()) {
                        say("NOT MEASURED: no wallpaper was captured for the main display");
                        QCoreApplication::exit(1);
                        return;
                    }
                    QCoreApplication::exit(
                        KovraLockCoverRender::renderCLI(folder, std::nullopt, found->second));
                });
            return LaunchExit::keepRunning;
        },
        QStringLiteral("draw the lock cover's looks into PNG files and spots.json, and exit"));
}

} // namespace kovra
