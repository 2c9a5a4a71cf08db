// The owner-only file store: one file per item, used only where no keyring runs.
#include "platform/atomic_file.h"
#include "platform/crypto.h"
#include "platform/keychain.h"
#include "platform/paths.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::platform {
namespace {

std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class FileKeychainStore final : public Keychain {
public:
    explicit FileKeychainStore(std::filesystem::path folder)
        : folder_(std::move(folder))
    {
    }

    std::string backendName() const override { return "file"; }

    KeychainRead fetch(const std::string& service, const std::string& account) override
    {
        std::lock_guard guard(mutex_);
        return readItem(service, account);
    }

    int put(const std::string& service, const std::string& account, const std::string& value,
        const std::string& label) override
    {
        std::lock_guard guard(mutex_);
        return writeItem(service, account, value, label);
    }

    int add(const std::string& service, const std::string& account, const std::string& value) override
    {
        std::lock_guard guard(mutex_);
        if (readItem(service, account).status != KeychainStatus::itemNotFound)
            return KeychainStatus::duplicateItem;
        return writeItem(service, account, value, {});
    }

    int remove(const std::string& service, const std::string& account) override
    {
        std::lock_guard guard(mutex_);
        if (!folderUsable())
            return KeychainStatus::notAvailable;
        if (::unlink(pathOf(service, account).c_str()) == 0)
            return KeychainStatus::success;
        return errno == ENOENT ? KeychainStatus::itemNotFound : KeychainStatus::notAvailable;
    }

    std::optional<bool> unlocked() override { return std::nullopt; }

private:
    // A name that no service or account text can steer out of the folder.
    std::filesystem::path pathOf(const std::string& service, const std::string& account) const
    {
        return folder_ / (hexOf(crypto::sha256(service + '\n' + account)).substr(0, 40) + ".item");
    }

    // The folder exists as a real folder of ours, owner-only (made so when missing).
    bool folderUsable() const
    {
        if (!Paths::ensurePrivateFolder(folder_))
            return false;
        struct stat info { };
        if (::lstat(folder_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
            return false;
        if ((info.st_mode & 077) != 0)
            ::chmod(folder_.c_str(), 0700);
        return true;
    }

    KeychainRead readItem(const std::string& service, const std::string& account) const
    {
        if (!folderUsable())
            return { std::nullopt, KeychainStatus::notAvailable };
        const int fd = ::open(pathOf(service, account).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return { std::nullopt,
                errno == ENOENT ? KeychainStatus::itemNotFound : KeychainStatus::notAvailable };
        QByteArray bytes;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            bytes.append(buffer, n);
            if (bytes.size() > (1 << 20))
                break;
        }
        ::close(fd);
        const QJsonObject item = QJsonDocument::fromJson(bytes).object();
        // A file whose names differ is another item under a colliding name: not this one.
        if (item.value("service").toString().toStdString() != service
            || item.value("account").toString().toStdString() != account || !item.value("value").isString())
            return { std::nullopt, KeychainStatus::itemNotFound };
        const QByteArray value = QByteArray::fromBase64(item.value("value").toString().toLatin1());
        return { value.toStdString(), KeychainStatus::success };
    }

    int writeItem(const std::string& service, const std::string& account, const std::string& value,
        const std::string& label) const
    {
        if (!folderUsable())
            return KeychainStatus::notAvailable;
        QJsonObject item { { "service", QString::fromStdString(service) },
            { "account", QString::fromStdString(account) },
            { "value", QString::fromLatin1(QByteArray::fromStdString(value).toBase64()) } };
        if (!label.empty())
            item.insert("label", QString::fromStdString(label));
        const QByteArray bytes = QJsonDocument(item).toJson(QJsonDocument::Compact);
        return writeFileAtomically(pathOf(service, account), std::string_view(bytes.data(), bytes.size()))
            ? KeychainStatus::success
            : KeychainStatus::notAvailable;
    }

    std::filesystem::path folder_;
    std::mutex mutex_;
};

} // namespace

std::shared_ptr<Keychain> makeFileKeychain(std::filesystem::path folder)
{
    return std::make_shared<FileKeychainStore>(std::move(folder));
}

std::filesystem::path defaultFileKeychainFolder()
{
    return Paths::applicationSupport() / "Keychain";
}

} // namespace kovra::platform
