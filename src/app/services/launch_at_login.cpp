#include "app/services/launch_at_login.h"

#include "app/shell/diag_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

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
    return QStringLiteral("[Desktop Entry]\nType=Application\nName=Kovra Desktop\nExec=\"%1\"\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(quoted);
}

LaunchAtLogin::LaunchAtLogin(
    std::filesystem::path autostartFolder, QString program, platform::Defaults settings, QObject* parent)
    : QObject(parent)
    , folder_(std::move(autostartFolder))
    , program_(std::move(program))
    , settings_(std::move(settings))
{
    disclosurePending_ = settings_.boolValue(disclosureKey);
    refresh();
}

LaunchAtLogin& LaunchAtLogin::shared()
{
    static LaunchAtLogin* shared = [] {
        const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        return new LaunchAtLogin(std::filesystem::path((config + QStringLiteral("/autostart")).toStdString()),
            QCoreApplication::applicationFilePath(), platform::Defaults::standard(), qApp);
    }();
    return *shared;
}

void LaunchAtLogin::refresh()
{
    QFile file(QString::fromStdString(entryPath().string()));
    const bool now
        = file.open(QIODevice::ReadOnly) && autostartEntryEnabled(QString::fromUtf8(file.readAll()));
    if (now == enabled_)
        return;
    enabled_ = now;
    emit changed();
}

bool LaunchAtLogin::set(bool on)
{
    // The person chose: the note about the app's own choice is done with.
    if (disclosurePending_) {
        disclosurePending_ = false;
        emit changed();
    }
    settings_.setBool(disclosureKey, false);
    const QString path = QString::fromStdString(entryPath().string());
    bool ok = false;
    if (on) {
        QSaveFile file(path);
        ok = QDir().mkpath(QString::fromStdString(folder_.string())) && file.open(QIODevice::WriteOnly)
            && file.write(autostartEntry(program_).toUtf8()) >= 0 && file.commit();
    } else {
        ok = !QFile::exists(path) || QFile::remove(path);
    }
    if (!ok)
        DiagLog::shared().log(std::string("launch at login: could not ") + (on ? "write " : "remove ")
            + path.toStdString() + "; left as it was");
    refresh();
    return ok;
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
