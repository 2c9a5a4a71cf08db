#include "platform/defaults.h"

#include "platform/atomic_file.h"
#include "platform/defaults_contents.h"
#include "platform/paths.h"

#include <QSettings>
#include <QString>

#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::platform {

namespace {

// QSettings objects of one file share a cached copy inside Qt, which is thread-safe; this lock
// only makes each read-modify-write of ours one step across threads.
std::mutex& settingsMutex()
{
    static std::mutex mutex;
    return mutex;
}

// QSettings reads "/" and "\\" in a key as group separators, so keys made from ids, rooms or names
// would be split; they and "%" (the escape itself) are percent-escaped, invisibly to callers.
QString qKey(std::string_view key)
{
    QString escaped;
    escaped.reserve(static_cast<qsizetype>(key.size()));
    for (const QChar c : QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()))) {
        if (c == u'%')
            escaped += QStringLiteral("%25");
        else if (c == u'/')
            escaped += QStringLiteral("%2F");
        else if (c == u'\\')
            escaped += QStringLiteral("%5C");
        else
            escaped += c;
    }
    return escaped;
}

QString qPath(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

// Makes sure the file exists and is owner-only before QSettings writes it: QSaveFile keeps the
// permissions of an existing file, but gives a new one the umask's (usually world-readable).
bool prepareFile(const std::filesystem::path& file)
{
    Paths::ensurePrivateFolder(file.parent_path());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    struct stat info { };
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok && (info.st_mode & 0077) != 0)
        ok = ::fchmod(fd, info.st_mode & 0700) == 0;
    ::close(fd);
    return ok;
}

template <typename Change> bool write(const std::filesystem::path& file, Change change)
{
    std::lock_guard lock(settingsMutex());
    if (!prepareFile(file))
        return false;
    Defaults::clearAbandonedLock(file);
    QSettings settings(qPath(file), QSettings::IniFormat);
    settings.setAtomicSyncRequired(true);
    change(settings);
    settings.sync();
    // The file is renamed into place; the folder's entry reaches the disk too.
    syncFolder(file.parent_path());
    return settings.status() == QSettings::NoError;
}

// qKey's inverse.
QString plainKey(const QString& stored)
{
    QString key;
    for (qsizetype i = 0; i < stored.size(); ++i) {
        const QStringView next = QStringView(stored).mid(i, 3);
        if (next == u"%25" || next == u"%2F" || next == u"%5C") {
            key += next == u"%25" ? u'%' : next == u"%2F" ? u'/' : u'\\';
            i += 2;
        } else {
            key += stored[i];
        }
    }
    return key;
}

} // namespace

Defaults Defaults::standard()
{
    return Defaults(Paths::config() / "KovraDesktop.ini");
}

Defaults Defaults::suite(std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos
        || name.find('\0') != std::string_view::npos)
        throw std::invalid_argument("not a settings suite name: " + std::string(name));
    return Defaults(Paths::config() / (std::string(name) + ".ini"));
}

bool Defaults::lockAbandoned(std::uintmax_t size, bool lockedByAProcess, std::chrono::milliseconds age)
{
    return size == 0 && !lockedByAProcess && age >= abandonedLockAge;
}

// Taking the file's flock is the proof no process holds it; the name is unlinked only while it
// still names the file looked at, so a lock made since is never removed.
bool Defaults::clearAbandonedLock(const std::filesystem::path& settingsFile)
{
    const std::string lock = settingsFile.string() + ".lock";
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    bool removed = false;
    struct stat opened { };
    struct stat named { };
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::lstat(lock.c_str(), &named) == 0
        && named.st_ino == opened.st_ino && named.st_dev == opened.st_dev) {
        const auto changed = std::chrono::seconds(opened.st_mtim.tv_sec)
            + std::chrono::nanoseconds(opened.st_mtim.tv_nsec);
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - changed);
        removed = lockAbandoned(static_cast<std::uintmax_t>(opened.st_size), locked, age)
            && ::unlink(lock.c_str()) == 0;
    }
    ::close(fd); // lets go of the flock, when taken
    return removed;
}

Defaults::Defaults(std::filesystem::path file)
    : file_(std::move(file))
{
}

std::optional<QVariant> Defaults::value(std::string_view key) const
{
    std::lock_guard lock(settingsMutex());
    QSettings settings(qPath(file_), QSettings::IniFormat);
    QVariant found = settings.value(qKey(key));
    if (!found.isValid())
        return std::nullopt;
    return found;
}

QVariantMap settingsContents(const Defaults& defaults)
{
    const auto& file_ = defaults.file();
    std::lock_guard lock(settingsMutex());
    QSettings settings(qPath(file_), QSettings::IniFormat);
    QVariantMap out;
    for (const QString& stored : settings.allKeys()) {
        out.insert(plainKey(stored), settings.value(stored));
    }
    return out;
}

bool Defaults::contains(std::string_view key) const
{
    return value(key).has_value();
}

bool Defaults::boolValue(std::string_view key) const
{
    const auto found = value(key);
    return found && found->toBool();
}

std::int64_t Defaults::integer(std::string_view key) const
{
    const auto found = value(key);
    if (!found)
        return 0;
    bool ok = false;
    const qlonglong number = found->toLongLong(&ok);
    if (ok)
        return number;
    // "2.0" and the like: whole part of a finite number, as the platform's defaults answer.
    const double real = found->toDouble(&ok);
    return ok && real > -9.2e18 && real < 9.2e18 ? static_cast<std::int64_t>(real) : 0;
}

double Defaults::doubleValue(std::string_view key) const
{
    const auto found = value(key);
    bool ok = false;
    const double number = found ? found->toDouble(&ok) : 0.0;
    return ok ? number : 0.0;
}

std::optional<std::string> Defaults::string(std::string_view key) const
{
    const auto found = value(key);
    if (!found || !found->canConvert<QString>())
        return std::nullopt;
    return found->toString().toStdString();
}

std::optional<QByteArray> Defaults::data(std::string_view key) const
{
    const auto found = value(key);
    if (!found || found->typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return found->toByteArray();
}

bool Defaults::setValue(std::string_view key, const QVariant& value) const
{
    return write(file_, [&](QSettings& settings) { settings.setValue(qKey(key), value); });
}

bool Defaults::setBool(std::string_view key, bool value) const
{
    return setValue(key, QVariant(value));
}

bool Defaults::setInteger(std::string_view key, std::int64_t value) const
{
    return setValue(key, QVariant(static_cast<qlonglong>(value)));
}

bool Defaults::setDouble(std::string_view key, double value) const
{
    return setValue(key, QVariant(value));
}

bool Defaults::setString(std::string_view key, std::string_view value) const
{
    return setValue(key, QVariant(QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()))));
}

bool Defaults::setData(std::string_view key, const QByteArray& value) const
{
    return setValue(key, QVariant(value));
}

bool Defaults::remove(std::string_view key) const
{
    return write(file_, [&](QSettings& settings) { settings.remove(qKey(key)); });
}

} // namespace kovra::platform
