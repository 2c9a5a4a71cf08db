#include "scenes_demo.h"

#include "scene.h"
#include "two_computers.h"

#include <QDir>
#include <QFileInfo>

#include <chrono>

namespace kovra::glass {

int runScenesDemo(const ScenesDemoArgs& args, FILE* out, FILE* err, const std::function<bool()>& interrupted)
{
    std::vector<std::string> unknown;
    const auto picked = scenes::pickScenes(args.list, &unknown);
    if (!unknown.empty()) {
        std::string names;
        for (const auto& scene : scenes::allScenes())
            names += (names.empty() ? "" : ", ") + scene.name;
        std::fprintf(
            err, "kovra-demo: no scene \"%s\" (the scenes: %s)\n", unknown.front().c_str(), names.c_str());
        return 2;
    }
    QDir().mkpath(QString::fromStdString(args.pngFolder));
    scenes::SceneOptions options;
    options.pngFolder = QFileInfo(QString::fromStdString(args.pngFolder)).absoluteFilePath().toStdString();

    scenes::TwoComputers::Options setup;
    setup.logFolder = options.pngFolder; // kept beside the pictures
    scenes::TwoComputers computers(setup);
    std::vector<scenes::SceneOutcome> outcomes;
    for (const scenes::Scene* scene : picked) {
        if (interrupted())
            break;
        std::fprintf(out, "scene %-8s %s\n", scene->name.c_str(), scene->what.c_str());
        std::fflush(out);
        const auto began = std::chrono::steady_clock::now();
        scenes::SceneOutcome outcome = scenes::runScene(*scene, computers, options);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        for (const auto& [name, value] : outcome.figures)
            std::fprintf(out, "  %-34s %.2f\n", name.c_str(), value);
        for (const auto& note : outcome.notes)
            std::fprintf(out, "  %s\n", note.c_str());
        for (const auto& png : outcome.pngs)
            std::fprintf(out, "  picture %s\n", png.c_str());
        if (outcome.skipped)
            std::fprintf(out, "  SKIPPED: %s\n", outcome.skipped->c_str());
        else if (outcome.failedStep)
            std::fprintf(out, "  FAILED at %s (%.0f s)\n", outcome.failedStep->c_str(), took);
        else
            std::fprintf(out, "  passed (%.0f s)\n", took);
        std::fflush(out);
        outcomes.push_back(std::move(outcome));
    }
    if (!outcomes.empty())
        std::fprintf(out, "logs: A %s, B %s\n", qPrintable(computers.logFile(scenes::Computer::A)),
            qPrintable(computers.logFile(scenes::Computer::B)));
    computers.end();
    int passed = 0, skipped = 0, failed = 0;
    for (const auto& o : outcomes)
        (o.skipped ? skipped : o.failedStep ? failed : passed) += 1;
    // What both programs' windows showed a person: this platform's words only, nothing cut off.
    int read = 0;
    const QStringList wrong = computers.shownTextFaults(&read);
    if (!outcomes.empty()) {
        std::fprintf(out, "screen words: %d texts read, %d name another system or are cut off\n", read,
            int(wrong.size()));
        for (const QString& line : wrong)
            std::fprintf(out, "  %s\n", qPrintable(line));
    }
    std::fprintf(out, "scenes: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
    return failed > 0 || !wrong.isEmpty() ? 1 : 0;
}

} // namespace kovra::glass
