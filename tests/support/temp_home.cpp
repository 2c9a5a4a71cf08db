#include "support/temp_home.h"

#include <QDir>
#include <QFile>

#include <stdexcept>

namespace kovra::test {

namespace {
const std::pair<const char*, const char*> kVariables[] = {
    { "HOME", "" },
    { "XDG_CONFIG_HOME", ".config" },
    { "XDG_DATA_HOME", ".local/share" },
    { "XDG_STATE_HOME", ".local/state" },
    { "XDG_CACHE_HOME", ".cache" },
    { "XDG_RUNTIME_DIR", "run" },
};
} // namespace

TempHome::TempHome()
{
    if (!dir_.isValid())
        throw std::runtime_error("cannot create a temporary home folder");
    for (const auto& [name, sub] : kVariables) {
        const QByteArray key(name);
        saved_[key] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
        const QString folder = QDir(dir_.path()).filePath(QString::fromLatin1(sub));
        QDir().mkpath(folder);
        // The runtime folder must be private, as the XDG rules require.
        if (key == "XDG_RUNTIME_DIR")
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv(name, QDir::cleanPath(folder).toLocal8Bit());
    }
}

TempHome::~TempHome()
{
    for (const auto& [key, value] : saved_) {
        if (value)
            qputenv(key.constData(), *value);
        else
            qunsetenv(key.constData());
    }
}

} // namespace kovra::test
