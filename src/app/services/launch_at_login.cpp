#include "app/services/launch_at_login.h"

#include "app/shell/diag_log.h"

#include <QCoreApplication>

namespace kovra {

bool autostartEntryEnabled(const QString& text)
{
    bool inEntry = false;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inEntry)
            continue;
        const auto value = [&](const char* key) -> std::optional<QString> {
            const QString prefix = QString::fromLatin1(key) + QLatin1Char('=');
            if (!line.startsWith(prefix))
                return std::nullopt;
            return line.mid(prefix.size()).trimmed();
        };
        if (value("Hidden") == QStringLiteral("true"))
            return false;
        if (value("X-GNOME-Autostart-enabled") == QStringLiteral("false"))
            return false;
    }
    return true;
}

QString autostartEntry(const QString& program)
{
    // Exec's quoting: the path in double quotes, with ", `, $ and \ escaped by a backslash.
    QString quoted;
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // A percent sign is a field code in Exec: doubled, it stands for itself.
    quoted.replace(QLatin1Char('%'), QLatin1String("%%"));
    // The launch it makes is marked, so that only it (not every launch while the entry is on)
    // keeps the home window in the tray.
    return QStringLiteral("[Desktop Entry]\nType=Application\nName=Kovra Desktop\nExec=env %1=1 \"%2\"\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(QLatin1String(LaunchAtLogin::launchMarker), quoted);
}

LaunchAtLogin::LaunchAtLogin(LoginItemGate& gate, platform::Defaults settings, QObject* parent)
    : QObject(parent)
    , gate_(gate)
    , settings_(std::move(settings))
{
    disclosurePending_ = settings_.boolValue(disclosureKey);
    refresh();
}

bool LaunchAtLogin::takeLoginLaunchMark()
{
    const bool marked = qgetenv(launchMarker) == "1";
    qunsetenv(launchMarker); // not handed on to the programs this one starts
    return marked;
}

bool LaunchAtLogin::launchedAtLogin()
{
    static const bool marked = takeLoginLaunchMark();
    return marked;
}

LaunchAtLogin& LaunchAtLogin::shared()
{
    static LaunchAtLogin* shared
        = new LaunchAtLogin(LoginItemGate::shared(), platform::Defaults::standard(), qApp);
    return *shared;
}

void LaunchAtLogin::refresh()
{
    // The hero shot renders the panel as a person who has it on sees it; nothing is asked.
    if (QCoreApplication::instance()
        && QCoreApplication::arguments().contains(QStringLiteral("--hero-shot"))) {
        enabled_ = true;
        needsApproval_ = false;
        disclosurePending_ = false;
        emit changed();
        return;
    }
    const auto status = gate_.status(LoginItem::mainApp());
    const bool was[] = { enabled_, needsApproval_, unavailable_ };
    if (!status) {
        unavailable_ = true;
    } else {
        unavailable_ = false;
        enabled_ = *status == platform::ServiceStatus::enabled;
        needsApproval_ = *status == platform::ServiceStatus::requiresApproval;
    }
    if (was[0] != enabled_ || was[1] != needsApproval_ || was[2] != unavailable_)
        emit changed();
}

void LaunchAtLogin::publish(std::optional<platform::ServiceStatus> status, bool on)
{
    enabled_ = status == platform::ServiceStatus::enabled;
    needsApproval_ = on && status == platform::ServiceStatus::requiresApproval;
    emit changed();
}

bool LaunchAtLogin::set(bool on)
{
    if (!gate_.mayAsk()) {
        unavailable_ = true;
        DiagLog::shared().log(
            "launch at login: not changed; only the installed Kovra Desktop writes its autostart entry "
            "(this copy runs from "
            + gate_.bundlePath() + ")");
        emit changed();
        return false;
    }
    // The person chose: stored for good, and the note about the app's own choice is done with.
    settings_.setBool(userChoiceKey, on);
    disclosurePending_ = false;
    settings_.setBool(disclosureKey, false);
    bool ok = true;
    try {
        if (!on)
            gate_.unregisterItem(LoginItem::mainApp());
        else if (gate_.status(LoginItem::mainApp()) != platform::ServiceStatus::enabled)
            gate_.registerItem(LoginItem::mainApp());
    } catch (const LoginItemError& error) {
        ok = false;
        DiagLog::shared().log(std::string("launch at login: ") + error.what() + "; left as it was");
    }
    publish(gate_.status(LoginItem::mainApp()), on);
    return ok;
}

void LaunchAtLogin::adoptHostDefault()
{
    if (settings_.contains(userChoiceKey) || settings_.boolValue(hostDefaultKey))
        return;
    const auto status = gate_.status(LoginItem::mainApp());
    if (!status)
        return; // a refused copy stores nothing; a later host start tries again
    if (*status == platform::ServiceStatus::enabled) {
        settings_.setBool(hostDefaultKey, true);
        return;
    }
    try {
        gate_.registerItem(LoginItem::mainApp());
    } catch (const LoginItemError& error) {
        DiagLog::shared().log(
            std::string("launch at login: not turned on for hosting (") + error.what() + ")");
        return;
    }
    if (gate_.status(LoginItem::mainApp()) != platform::ServiceStatus::enabled)
        return;
    settings_.setBool(hostDefaultKey, true);
    settings_.setBool(disclosureKey, true);
    enabled_ = true;
    disclosurePending_ = true;
    DiagLog::shared().log("launch at login: turned on because this computer hosts (once; the panel says so)");
    emit changed();
}

void LaunchAtLogin::dismissDisclosure()
{
    settings_.setBool(disclosureKey, false);
    if (!disclosurePending_)
        return;
    disclosurePending_ = false;
    emit changed();
}

} // namespace kovra
