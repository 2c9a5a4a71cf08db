#include "app/shell/launch_switches.h"

#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace kovra {

namespace {

struct Slot {
    const char* name;
    LaunchPhase phase;
    int order;
};

// Every switch the application knows, in the order it is looked for. The login-item self-test
// goes first of all; --help and --version follow it; jobs of later parts attach to their slots.
constexpr Slot kSlots[] = {
    { "--selftest-login-gate", LaunchPhase::early, 0 },
    { "--help", LaunchPhase::early, 1 },
    { "--version", LaunchPhase::early, 2 },
    { "--reconnect-selftest", LaunchPhase::early, 10 },
    { "--permission-check", LaunchPhase::early, 20 },
    { "--permission-windowshot", LaunchPhase::early, 30 },
    { "--reconnect-windowshot", LaunchPhase::early, 40 },
    { "--hero-shot", LaunchPhase::early, 50 },
    { "--permission-repair-legacy", LaunchPhase::early, 60 },
    { "--plug-in-screen-probe", LaunchPhase::early, 70 },
    { "--plug-in-screen-selftest", LaunchPhase::early, 80 },
    { "--fit-selftest", LaunchPhase::early, 90 },
    { "--keyhook-selftest", LaunchPhase::afterLaunch, 100 },
    { "--remote-input-selftest", LaunchPhase::afterLaunch, 110 },
    { "--keychain-bound-selftest", LaunchPhase::afterLaunch, 120 },
    { "--selftest-signin", LaunchPhase::afterLaunch, 130 },
    { "--selftest-account-person", LaunchPhase::afterLaunch, 140 },
    { "--selftest-keyring", LaunchPhase::afterLaunch, 150 },
    { "--kovra-lock-selftest", LaunchPhase::afterLaunch, 160 },
    { "--kovra-lock-render-cover", LaunchPhase::afterLaunch, 170 },
    { "--permission-lint", LaunchPhase::afterLaunch, 180 },
    { "--menubar-selftest", LaunchPhase::afterLaunch, 190 },
    { "--menubar-toast-selftest", LaunchPhase::afterLaunch, 200 },
    { "--menubar-toast-preview", LaunchPhase::afterLaunch, 210 },
    { "--clip-thread-stress", LaunchPhase::afterLaunch, 220 },
    { "--fleet-nudge-selftest", LaunchPhase::afterLaunch, 230 },
    { "--unsigned-notice-selftest", LaunchPhase::afterLaunch, 240 },
};

} // namespace

LaunchSwitches::LaunchSwitches()
{
    for (const Slot& slot : kSlots) {
        LaunchSwitch sw;
        sw.name = QString::fromLatin1(slot.name);
        sw.phase = slot.phase;
        sw.order = slot.order;
        switches_.push_back(std::move(sw));
    }
}

void LaunchSwitches::attach(const QString& name, LaunchJob job, const QString& help, bool needsGui)
{
    auto it = std::find_if(switches_.begin(), switches_.end(), [&](const auto& s) { return s.name == name; });
    if (it == switches_.end())
        throw std::invalid_argument("no launch switch slot named " + name.toStdString());
    it->job = std::move(job);
    it->help = help;
    it->needsGui = needsGui;
}

void LaunchSwitches::add(LaunchSwitch sw)
{
    const bool taken
        = std::any_of(switches_.begin(), switches_.end(), [&](const auto& s) { return s.name == sw.name; })
        || std::any_of(options_.begin(), options_.end(), [&](const auto& o) { return o.name == sw.name; });
    if (taken || !sw.name.startsWith(QLatin1String("--")))
        throw std::invalid_argument(
            "launch switch name taken or not a long option: " + sw.name.toStdString());
    switches_.push_back(std::move(sw));
}

void LaunchSwitches::addOption(const QString& name, const QString& help, LaunchAudience audience)
{
    options_.push_back({ name, help, audience });
}

const LaunchSwitch* LaunchSwitches::match(LaunchPhase phase, const QStringList& arguments) const
{
    const LaunchSwitch* best = nullptr;
    for (const auto& sw : switches_) {
        if (sw.phase != phase || !sw.job || !arguments.contains(sw.name))
            continue;
        if (!best || sw.order < best->order)
            best = &sw;
    }
    return best;
}

namespace {

// An option argument: it starts with "-" and is not a link (links carry "://").
bool isOptionArgument(const QString& arg)
{
    return arg.startsWith(QLatin1Char('-')) && !arg.contains(QLatin1String("://"));
}

} // namespace

std::optional<QString> LaunchSwitches::unknownOption(const QStringList& arguments) const
{
    for (const auto& arg : arguments) {
        if (!isOptionArgument(arg))
            continue;
        const bool known = std::any_of(switches_.begin(), switches_.end(), [&](const auto& s) {
            return s.job && s.name == arg;
        }) || std::any_of(options_.begin(), options_.end(), [&](const auto& o) { return o.name == arg; });
        if (!known)
            return arg;
    }
    return std::nullopt;
}

bool LaunchSwitches::isPersonRun(const QStringList& arguments) const
{
    bool any = false;
    for (const auto& arg : arguments) {
        if (!isOptionArgument(arg))
            continue;
        const bool person = std::any_of(switches_.begin(), switches_.end(), [&](const auto& s) {
            return s.job && s.name == arg && s.audience == LaunchAudience::person;
        }) || std::any_of(options_.begin(), options_.end(), [&](const auto& o) {
            return o.name == arg && o.audience == LaunchAudience::person;
        });
        if (!person)
            return false;
        any = true;
    }
    return any;
}

bool LaunchSwitches::isCommandLineRun(const QStringList& arguments)
{
    return std::any_of(arguments.begin(), arguments.end(), isOptionArgument);
}

QStringList LaunchSwitches::expandShortForms(QStringList arguments)
{
    for (auto& arg : arguments) {
        if (arg == QLatin1String("-h"))
            arg = QStringLiteral("--help");
    }
    return arguments;
}

std::optional<QString> LaunchSwitches::valueAfter(const QStringList& arguments, const QString& name)
{
    const qsizetype at = arguments.indexOf(name);
    if (at < 0 || at + 1 >= arguments.size())
        return std::nullopt;
    return arguments.at(at + 1);
}

int LaunchSwitches::usageError(const QString& name, const QString& valueName)
{
    std::fprintf(stderr, "usage: %s %s\n", qPrintable(name), qPrintable(valueName));
    return LaunchExit::usage;
}

std::vector<LaunchSwitch> LaunchSwitches::all() const
{
    std::vector<LaunchSwitch> sorted = switches_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        if (a.phase != b.phase)
            return a.phase == LaunchPhase::early;
        return a.order < b.order;
    });
    return sorted;
}

QString LaunchSwitches::helpText(const QString& program, const QString& footer) const
{
    QString text;
    QTextStream out(&text);
    out << "usage: " << program << " [kovradesktop://link ...]\n"
        << "       " << program << " <switch> [arguments]\n\n"
        << "Without a switch the application starts (or hands its links to the copy already running).\n"
        << "A switch runs one job and ends with its status.\n";
    const auto section = [&](const char* heading, LaunchAudience audience) {
        out << "\n" << heading << "\n";
        for (const auto& sw : all()) {
            if (sw.job && sw.audience == audience)
                out << "  " << qSetFieldWidth(30) << Qt::left << sw.name << qSetFieldWidth(0) << sw.help
                    << "\n";
        }
        for (const auto& o : options_) {
            if (o.audience == audience)
                out << "  " << qSetFieldWidth(30) << Qt::left << o.name << qSetFieldWidth(0) << o.help
                    << "\n";
        }
    };
    section("Viewing your computers:", LaunchAudience::person);
    section("Help, self-tests and tools:", LaunchAudience::tool);
    if (!footer.isEmpty())
        out << "\n" << footer;
    return text;
}

} // namespace kovra
