#include "app_life_demo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <csignal>
#include <sys/types.h>

namespace kovra::glass {

namespace {

// The words a failure of the road starts with: the step that failed.
const QRegularExpression kStepLine(
    QStringLiteral("^(install|launch|wizard|open at login|publish|update|viewer|feedback|settings|move): "));

// The copies of kovra-desktop this run's program started: the desktop launched them, so they are
// not its children, but they carry its environment and with it the run's picture folder.
std::vector<pid_t> copiesOfThisRun(const QString& marker)
{
    std::vector<pid_t> found;
    const QByteArray wanted = "KOVRA_APP_LIFE_SHOTS=" + marker.toLocal8Bit();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number)
            continue;
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().section('/', -1)
            != QLatin1String("kovra-desktop"))
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(wanted))
            found.push_back(pid);
    }
    return found;
}

} // namespace

int runAppLifeDemo(
    const AppLifeDemoArgs& args, FILE* out, FILE* err, const std::function<bool()>& interrupted)
{
    const QString program = QStringLiteral(KOVRA_APP_LIFE_TESTS_PATH);
    // The viewer's side of an update (the host-updating card, the relaunch card) in a real viewer's
    // session window: the update cards' case of the end-to-end program, after the road.
    const QString cardsProgram = QStringLiteral(KOVRA_E2E_TESTS_PATH);
    for (const QString& needed : { program, cardsProgram })
        if (needed.isEmpty() || !QFileInfo(needed).isExecutable()) {
            std::fprintf(err, "app life: the road's programs are not built (%s)\n", qPrintable(needed));
            return 2;
        }
    const QString folder = QFileInfo(QString::fromStdString(args.pngFolder)).absoluteFilePath();
    QDir().mkpath(folder);
    QFile log(folder + "/app-life.log");
    if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(err, "app life: cannot write %s\n", qPrintable(log.fileName()));
        return 2;
    }
    // Each stretch in a process of its own, as the test runner runs them.
    QProcess lister;
    lister.start(program, { QStringLiteral("--gtest_list_tests") });
    lister.waitForFinished(60000);
    std::vector<std::pair<QString, QString>> cases; // program, case
    QString suite;
    for (const QString& line : QString::fromUtf8(lister.readAllStandardOutput()).split('\n')) {
        if (line.isEmpty())
            continue;
        if (!line.startsWith(' '))
            suite = line.trimmed();
        else
            cases.emplace_back(program, suite + line.trimmed().section(' ', 0, 0));
    }
    if (cases.empty()) {
        std::fprintf(err, "app life: %s lists no stretches\n", qPrintable(program));
        return 2;
    }
    cases.emplace_back(cardsProgram, QStringLiteral("ViewerUpdateCardTest.*"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KOVRA_APP_LIFE_SHOTS"), folder);
    environment.insert(QStringLiteral("KOVRA_UPDATE_CARD_GRABS"), folder);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    std::fprintf(out, "app life: %lld stretch(es); pictures and the log in %s\n", qlonglong(cases.size()),
        qPrintable(folder));
    std::fflush(out);
    int passed = 0, failed = 0;
    bool stopped = false;
    for (const auto& [stretchProgram, name] : cases) {
        if (stopped)
            break;
        QProcess road;
        road.setProcessEnvironment(environment);
        road.setProcessChannelMode(QProcess::MergedChannels);
        road.start(stretchProgram, { QStringLiteral("--gtest_filter=") + name });
        if (!road.waitForStarted(10000)) {
            std::fprintf(err, "app life: %s did not start\n", qPrintable(stretchProgram));
            return 2;
        }
        QByteArray pending;
        const auto readLines = [&] {
            pending += road.readAll();
            for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
                const QByteArray line = pending.left(end);
                pending.remove(0, end + 1);
                log.write(line + '\n');
                const QString text = QString::fromUtf8(line).trimmed();
                if (text.startsWith(QLatin1String("[       OK ]"))) {
                    ++passed;
                    std::fprintf(out, "passed  %s\n", qPrintable(text.mid(13).section(' ', 0, 0)));
                } else if (text.startsWith(QLatin1String("[  FAILED  ]"))
                    && text.contains(QLatin1Char('('))) {
                    ++failed;
                    std::fprintf(out, "FAILED  %s\n", qPrintable(text.mid(13).section(' ', 0, 0)));
                } else if (text.startsWith(QLatin1String("[  SKIPPED ]"))
                    && text.contains(QLatin1Char('('))) {
                    std::fprintf(out, "skipped %s\n", qPrintable(text.mid(13).section(' ', 0, 0)));
                } else if (text.startsWith(QLatin1String("app-life figure: "))) {
                    const QStringList parts = text.mid(17).split(QLatin1Char(' '));
                    if (parts.size() == 2)
                        std::fprintf(out, "figure  %-36s %9.2f s\n", qPrintable(parts[0]),
                            parts[1].toDouble() / 1000.0);
                } else if (kStepLine.match(text).hasMatch()) {
                    std::fprintf(out, "        step %s\n", qPrintable(text));
                }
                std::fflush(out);
            }
        };
        while (!road.waitForFinished(200)) {
            readLines();
            if (!stopped && interrupted && interrupted()) {
                stopped = true;
                road.terminate();
            }
        }
        readLines();
        if (road.exitStatus() != QProcess::NormalExit && !stopped) {
            ++failed;
            std::fprintf(out, "FAILED  %s (the program ended abnormally)\n", qPrintable(name));
        }
    }
    // Whatever the road left running (an interrupted run skips its own clean-up).
    for (int round = 0; round < 2; ++round)
        for (const pid_t copy : copiesOfThisRun(folder))
            ::kill(copy, round == 0 ? SIGTERM : SIGKILL);
    if (stopped)
        return 130;
    std::fprintf(out, "app life: %d stretch(es) passed, %d failed\n", passed, failed);
    return failed == 0 && passed > 0 ? 0 : 1;
}

} // namespace kovra::glass
