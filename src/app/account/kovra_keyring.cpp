#include "app/account/kovra_keyring.h"

#include "app/account/account_keychain.h"
#include "app/account/keychain_store.h"
#include "app/shell/diag_log.h"
#include "platform/crypto.h"
#include "platform/keychain.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <cstdio>
#include <mutex>

namespace kovra::account::KovraKeyring {
namespace {

using platform::KeychainStatus::itemNotFound;
using platform::KeychainStatus::success;

std::mutex wantedLock;
std::optional<std::string> wanted;

// The keyring's writes run one at a time on a lane of their own: a data-protection lane that is
// stuck (or busy with reads) neither drops a published token nor waits behind a write.
KeychainBound& writeLane()
{
    static auto* lane
        = new KeychainBound("com.ostrel.kovradesktop.keyring-write", KeychainBound::kBackgroundBudget);
    return *lane;
}

void writeWanted(int triesLeft)
{
    const auto token = takeWanted();
    if (!token)
        return;
    if (save(*token) || triesLeft <= 1)
        return;
    {
        std::lock_guard guard(wantedLock);
        if (wanted)
            return; // a newer token was published meanwhile: never write an older one over it
        wanted = token;
    }
    // The write lane's thread has no event loop, so its timer could never fire: the retry's wait
    // runs on the main loop.
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, platform::handedOver([triesLeft] {
            QTimer::singleShot(std::chrono::seconds(30), QCoreApplication::instance(), [triesLeft] {
                writeLane().fireAndForget(
                    "the Ostrel keyring write", [triesLeft] { writeWanted(triesLeft - 1); });
            });
        }),
            Qt::QueuedConnection);
}

} // namespace

bool hasPrefix(const std::string& token)
{
    return token.starts_with(kTokenPrefix) && token.size() > std::string(kTokenPrefix).size();
}

void putWanted(const std::string& token)
{
    std::lock_guard guard(wantedLock);
    wanted = token;
}

std::optional<std::string> takeWanted()
{
    std::lock_guard guard(wantedLock);
    auto token = std::move(wanted);
    wanted.reset();
    return token;
}

void publish(const std::string& token)
{
    putWanted(token);
    writeLane().fireAndForget("the Ostrel keyring write", [] { writeWanted(3); });
}

bool save(const std::string& token)
{
    if (signatureCannotHoldGrants() || !hasPrefix(token))
        return true;
    // Only the desktop keyring is shared with other apps: without one, nothing is written elsewhere.
    if (KeychainStore::shared().writeKeyringOnly(kService, kAccount, token, kLabel))
        return true;
    DiagLog::shared().log(
        "account: keyring not saved (the desktop keyring did not answer or refused); the sign-in is not "
        "kept in it");
    return false;
}

std::optional<std::string> load()
{
    if (signatureCannotHoldGrants())
        return std::nullopt;
    const auto read = KeychainStore::shared().readKeyringOnly(kService, kAccount);
    if (read.status != success || !read.value || !hasPrefix(*read.value))
        return std::nullopt;
    return read.value;
}

void deleteIfStill(const std::string& token)
{
    if (signatureCannotHoldGrants())
        return;
    const auto read = KeychainStore::shared().readKeyringOnly(kService, kAccount);
    if (read.status == success && read.value == token)
        KeychainStore::shared().remove(kService, kAccount);
}

std::string fingerprint(const std::string& token)
{
    static constexpr char digits[] = "0123456789abcdef";
    const std::string digest = platform::crypto::sha256(token);
    std::string hex;
    for (std::size_t i = 0; i < 8; ++i) {
        hex += digits[static_cast<unsigned char>(digest[i]) >> 4];
        hex += digits[static_cast<unsigned char>(digest[i]) & 0xf];
    }
    return hex;
}

int selftestCLI()
{
    if (signatureCannotHoldGrants()) {
        std::printf("keyring: NOT MEASURED, this build is not signed by the maker's key, so it keeps no "
                    "sign-in in the desktop keyring\n");
        return 3;
    }
    const auto read = KeychainStore::shared().readKeyringOnly(kService, kAccount);
    if (read.status == platform::KeychainStatus::notAvailable) {
        std::printf("keyring: NOT MEASURED, no desktop keyring answers for Secret Service in this session "
                    "(%s), so no sign-in is kept there\n",
            platform::KeychainStatus::words(read.status).c_str());
        return 3;
    }
    if (read.status == platform::KeychainStatus::interactionNotAllowed) {
        std::printf("keyring: NOT MEASURED, the desktop keyring's Secret Service did not answer or its "
                    "collection is locked\n");
        return 3;
    }
    if (read.status == success) {
        std::printf("keyring: reachable, this account holds a keyring (fingerprint %s)\n",
            read.value ? fingerprint(*read.value).c_str() : "?");
        return 0;
    }
    if (read.status == itemNotFound) {
        std::printf("keyring: reachable, no keyring on this account yet (%s)\n",
            platform::KeychainStatus::words(read.status).c_str());
        return 0;
    }
    std::printf("keyring: REFUSED, the desktop keyring answered: %s\n",
        platform::KeychainStatus::words(read.status).c_str());
    return 1;
}

} // namespace kovra::account::KovraKeyring
