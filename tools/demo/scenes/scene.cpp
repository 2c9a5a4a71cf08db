#include "scene.h"

#include "two_computers.h"
#include "viewer_demo_parts.h"

#include <QString>
#include <QStringList>

#include <exception>

namespace kovra::scenes {

const std::vector<Scene>& allScenes()
{
    // Pairing first: the scenes after it find B paired, and its figure is its own pairing's.
    static const std::vector<Scene> scenes {
        { "pairing", "B pairs with A from the QR code of A's panel and opens A on the local network",
            pairingScene },
        { "tray", "A's tray label shows sharing off, ready and viewed; a click opens the host panel under it",
            trayScene },
        { "signin", "A's account chip signs in through the browser; A registers with the account",
            signInScene },
        { "lock", "B locks A from its Session menu and releases it; then A's tray panel locks A", lockScene },
        { "window", "one of A's windows opened on B from its window picker, clicked and typed in there",
            windowScene },
        { "fit", "B asks for More Space; A fits its screen to B and is put back", fitScene },
        { "cable", "B views A over a loopback cable and shows the raw cable picture, exact to A's screen",
            cableScene },
        { "ribbon",
            "B's ribbon: the picture chip, the keyboard chip's panel and its tiles, the corner button",
            ribbonScene },
        { "approval",
            "pairing without auto-approval: a newcomer on B asks by A's code and waits; A declines, then "
            "allows",
            approvalScene },
        { "quit", "quit without a tray: B's home window's Quit Kovra (Ctrl+Q) ends B, nothing left running",
            quitScene },
        { "update",
            "A's update card opens by itself when a newer version is out; Escape (Later) puts it away",
            updateScene },
    };
    return scenes;
}

const Scene* findScene(const std::string& name)
{
    for (const Scene& scene : allScenes())
        if (scene.name == name)
            return &scene;
    return nullptr;
}

std::vector<const Scene*> pickScenes(const std::string& list, std::vector<std::string>* unknown)
{
    std::vector<const Scene*> picked;
    const QString text = QString::fromStdString(list).trimmed();
    if (text.isEmpty() || text == QLatin1String("all")) {
        for (const Scene& scene : allScenes())
            picked.push_back(&scene);
        return picked;
    }
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const std::string name = part.trimmed().toLower().toStdString();
        const Scene* scene = findScene(name);
        if (!scene) {
            if (unknown)
                unknown->push_back(name);
            continue;
        }
        if (std::find(picked.begin(), picked.end(), scene) == picked.end())
            picked.push_back(scene);
    }
    return picked;
}

SceneOutcome runScene(const Scene& scene, TwoComputers& computers, const SceneOptions& options)
{
    SceneOutcome outcome;
    try {
        outcome = scene.run(computers, options);
    } catch (const std::exception& e) {
        outcome.failedStep = std::string("unexpected: ") + e.what();
    }
    outcome.name = scene.name;
    // What both screens showed when it failed, for the person reading the outcome.
    if (outcome.failedStep && !options.pngFolder.empty())
        for (Computer who : { Computer::A, Computer::B })
            if (const auto screen = computers.grab(who)) {
                const std::string path = options.pngFolder + "/" + scene.name + "-failed-"
                    + (who == Computer::A ? "a" : "b") + ".png";
                if (glass::savePng(*screen, QString::fromStdString(path)))
                    outcome.pngs.push_back(path);
            }
    if (!outcome.skipped) {
        // Whatever the scene did, both computers are left as it found them.
        if (const Step left = computers.asTheyWere(); !left.ok() && !outcome.failedStep)
            outcome.failedStep = left.failure;
    }
    return outcome;
}

} // namespace kovra::scenes
