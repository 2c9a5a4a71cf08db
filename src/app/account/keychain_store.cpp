#include "app/account/keychain_store.h"

#include "app/shell/diag_log.h"
#include "platform/sim/sim_keychain.h"

#include <QCoreApplication>
#include <QUuid>
#include <QVariant>

#include <cstdlib>
#include <unistd.h>

namespace kovra::account {
namespace {

using platform::KeychainStatus::duplicateItem;
using platform::KeychainStatus::interactionNotAllowed;
using platform::KeychainStatus::itemNotFound;
using platform::KeychainStatus::notAvailable;
using platform::KeychainStatus::success;
using platform::KeychainStatus::words;

constexpr double kWriteBudget = 8;

std::mutex sharedLock;
std::shared_ptr<KeychainStore>& sharedSlot()
{
    static std::shared_ptr<KeychainStore> store;
    return store;
}

std::string currentBuild()
{
    if (const auto* app = QCoreApplication::instance()) {
        const QString build = app->property("kovraBuild").toString();
        if (!build.isEmpty())
            return build.toStdString();
    }
    return "unknown";
}

// A keyring that is not there at all counts as holding nothing.
bool missingOrAbsent(int status)
{
    return status == itemNotFound || status == notAvailable;
}

std::shared_ptr<platform::Keychain> simulatedKeyring(const char* mode)
{
    auto sim = std::make_shared<platform::SimKeychain>();
    const std::string word = mode;
    sim->setStalled(word == "stalled");
    sim->setLocked(word == "locked");
    sim->setAbsent(word == "absent");
    return sim;
}

} // namespace

KeychainStore::KeychainStore(Setup setup)
    : setup_(std::move(setup))
{
    if (!setup_.keyringLane)
        setup_.keyringLane = &KeychainBound::dataProtection();
    if (!setup_.fileLane)
        setup_.fileLane = &KeychainBound::legacy();
    if (!setup_.log)
        setup_.log = [](const std::string& line) { DiagLog::shared().log(line); };
}

KeychainStore& KeychainStore::shared()
{
    std::lock_guard guard(sharedLock);
    auto& slot = sharedSlot();
    if (!slot) {
        // KOVRA_SIM_KEYCHAIN ("ok", "stalled", "locked", "absent") puts a simulated keyring in the
        // Secret Service's place: launch tests drive a stalled keyring through it.
        const char* mode = std::getenv("KOVRA_SIM_KEYCHAIN");
        Setup setup { mode && *mode ? simulatedKeyring(mode) : platform::makeSecretServiceKeychain(),
            platform::makeFileKeychain(platform::defaultFileKeychainFolder()), nullptr, nullptr,
            platform::Defaults::standard(), currentBuild(), nullptr };
        slot = std::make_shared<KeychainStore>(std::move(setup));
    }
    return *slot;
}

void KeychainStore::replaceShared(std::shared_ptr<KeychainStore> store)
{
    std::lock_guard guard(sharedLock);
    sharedSlot() = std::move(store);
}

std::string KeychainStore::migratedMarker(const std::string& service, const std::string& account)
{
    return "kovra.keychain.dpMigratedOnBuild." + service + "." + account;
}

std::string KeychainStore::retiredMarker(const std::string& service, const std::string& account)
{
    return "kovra.keychain.legacyRetired." + service + "." + account;
}

void KeychainStore::log(const std::string& line) const
{
    setup_.log(line);
}

bool KeychainStore::probeLocked()
{
    if (usable_)
        return *usable_;
    const std::string service = "com.kovradesktop.keychain.probe";
    const std::string account = "probe-" + std::to_string(::getpid()) + "-"
        + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toStdString();
    const int added = setup_.keyring->add(service, account, "ok");
    if (added == interactionNotAllowed) {
        // A locked keyring is still the store to use: nothing goes to a file meanwhile.
        log("keychain: the keyring is locked; secrets are read and written there once it is unlocked, "
            "never kept in the clear meanwhile.");
        usable_ = true;
        return true;
    }
    if (added != success) {
        log("keychain: the desktop keyring refused a write (" + words(added)
            + "). Existing items are untouched and reads still work.");
        log("keychain: no keyring can be used here, so secrets are kept in the owner-only file store ("
            + setup_.file->backendName() + ") instead.");
        usable_ = false;
        return false;
    }
    const auto back = setup_.keyring->fetch(service, account);
    if (const int removed = setup_.keyring->remove(service, account);
        removed != success && removed != itemNotFound)
        log("keychain: the probe row could not be cleaned up (" + words(removed) + ").");
    if (back.status == success && back.value == std::string("ok")) {
        log("keychain: the desktop keyring is usable, so items carried into it from the owner-only file "
            "store are kept there from now on.");
        usable_ = true;
        return true;
    }
    log("keychain: the desktop keyring accepted a write but the read back did not match ("
        + words(back.status) + "); staying on the owner-only file store.");
    log("keychain: no keyring can be used here, so secrets are kept in the owner-only file store ("
        + setup_.file->backendName() + ") instead.");
    usable_ = false;
    return false;
}

ItemRead KeychainStore::readResult(const std::string& service, const std::string& account)
{
    auto keyring = setup_.keyring;
    const auto fromKeyring
        = setup_.keyringLane->run<platform::KeychainRead>("the " + account + " read (desktop keyring)",
            std::nullopt, [keyring, service, account] { return keyring->fetch(service, account); });
    if (fromKeyring.answered() && fromKeyring.value->value) {
        setup_.fileLane->fireAndForget(
            "the " + account + " file copy retire", [self = shared_from_this(), service, account] {
                std::lock_guard guard(self->gate_);
                self->retireFileCopyIfProven(service, account);
            });
        return { fromKeyring.value->value, success };
    }
    const int keyringStatus = fromKeyring.answered() ? fromKeyring.value->status : interactionNotAllowed;
    const auto fromFile = setup_.fileLane->run<ItemRead>("the " + account + " read", std::nullopt,
        [self = shared_from_this(), service, account, keyringStatus] {
            std::lock_guard guard(self->gate_);
            return self->readFile(service, account, keyringStatus);
        });
    if (!fromFile.answered())
        return { std::nullopt, interactionNotAllowed };
    return *fromFile.value;
}

ItemRead KeychainStore::readFile(const std::string& service, const std::string& account, int keyringStatus)
{
    if (setup_.file->unlocked() == false) {
        if (!lockedLogged_) {
            lockedLogged_ = true;
            log("keychain: the owner-only file store is locked, so " + account
                + " is not read from it (a read would wait for its unlock). Unavailable, not missing.");
        }
        return { std::nullopt, interactionNotAllowed };
    }
    const auto fromFile = setup_.file->fetch(service, account);
    if (!fromFile.value) {
        const int fileStatus = fromFile.status == notAvailable ? itemNotFound : fromFile.status;
        const bool keyringMissing = missingOrAbsent(keyringStatus);
        if (!(keyringMissing && fileStatus == itemNotFound))
            log("keychain: " + account + " could not be read (desktop keyring: " + words(keyringStatus)
                + "; file store: " + words(fromFile.status)
                + "). This is an unavailable item, not a missing one; nothing was deleted.");
        return { std::nullopt, keyringMissing ? fileStatus : keyringStatus };
    }
    log("keychain: " + account + " came from the owner-only FILE store (" + words(fromFile.status)
        + "); it is carried into the desktop keyring where that can be used.");
    if (probeLocked())
        carryAcross(service, account, *fromFile.value);
    return { fromFile.value, success };
}

void KeychainStore::carryAcross(
    const std::string& service, const std::string& account, const std::string& value)
{
    const int added = setup_.keyring->add(service, account, value);
    if (added == duplicateItem)
        return;
    if (added != success) {
        log("keychain: could not copy " + account + " into the desktop keyring (" + words(added)
            + "); the file copy is untouched and authoritative.");
        return;
    }
    const auto back = setup_.keyring->fetch(service, account);
    if (back.status == success && back.value == value) {
        const auto marker = migratedMarker(service, account);
        if (!setup_.markers.contains(marker))
            setup_.markers.setString(marker, setup_.build);
        log("keychain: " + account
            + " copied into the desktop keyring, verified by read-back. The file copy stays as a safety net "
              "until a later build has read this one.");
    } else {
        log("keychain: " + account
            + " reached the desktop keyring but did not read back identical; the file copy is untouched and "
              "authoritative.");
    }
}

void KeychainStore::retireFileCopyIfProven(const std::string& service, const std::string& account)
{
    const auto migrated = setup_.markers.string(migratedMarker(service, account));
    if (!migrated || *migrated == setup_.build || setup_.build == "unknown")
        return;
    if (setup_.markers.boolValue(retiredMarker(service, account)))
        return;
    const int status = setup_.file->remove(service, account);
    if (status == success || status == itemNotFound) {
        setup_.markers.setBool(retiredMarker(service, account), true);
        log("keychain: build " + setup_.build + " read " + account
            + " out of the desktop keyring after build " + *migrated
            + " put it there, which is the cross-build proof the move needed. File copy removed ("
            + words(status) + ").");
    } else {
        log("keychain: could not remove the file store's " + account + " row (" + words(status)
            + "); it stays and this will be retried.");
    }
}

bool KeychainStore::write(const std::string& service, const std::string& account, const std::string& value,
    const std::string& label)
{
    const auto outcome = setup_.fileLane->run<bool>("the " + account + " write", kWriteBudget,
        [self = shared_from_this(), service, account, value, label] {
            return self->writeLocked(service, account, value, label, true);
        });
    return outcome.value.value_or(false);
}

bool KeychainStore::writeKeyringOnly(const std::string& service, const std::string& account,
    const std::string& value, const std::string& label)
{
    const auto outcome = setup_.fileLane->run<bool>("the " + account + " write", kWriteBudget,
        [self = shared_from_this(), service, account, value, label] {
            return self->writeLocked(service, account, value, label, false);
        });
    return outcome.value.value_or(false);
}

ItemRead KeychainStore::readKeyringOnly(const std::string& service, const std::string& account)
{
    auto keyring = setup_.keyring;
    const auto read = setup_.keyringLane->run<platform::KeychainRead>("the " + account + " read (keyring)",
        std::nullopt, [keyring, service, account] { return keyring->fetch(service, account); });
    if (!read.answered())
        return { std::nullopt, interactionNotAllowed };
    return { read.value->value, read.value->status };
}

bool KeychainStore::writeLocked(const std::string& service, const std::string& account,
    const std::string& value, const std::string& label, bool fileWhenNoKeyring)
{
    std::lock_guard guard(gate_);
    if (!probeLocked())
        return fileWhenNoKeyring && setup_.file->put(service, account, value, label) == success;
    const int put = setup_.keyring->put(service, account, value, label);
    if (put != success) {
        // Never a copy in the clear because the keyring is locked or slow.
        log("keychain: " + account + " was not written (keyring: " + words(put)
            + "); the keyring is locked or not answering, and nothing was written in the clear.");
        return false;
    }
    const auto back = setup_.keyring->fetch(service, account);
    if (back.status != success || back.value != value) {
        log("keychain: " + account
            + " was written to the keyring but did not read back identical; not stored, and nothing was "
              "written in the clear.");
        return false;
    }
    const auto marker = migratedMarker(service, account);
    if (!setup_.markers.contains(marker))
        setup_.markers.setString(marker, setup_.build);
    // A file copy from a time without a keyring is stale now: it goes.
    setup_.file->remove(service, account);
    return true;
}

bool KeychainStore::remove(const std::string& service, const std::string& account)
{
    const auto outcome = setup_.fileLane->run<bool>("the " + account + " delete", kWriteBudget,
        [self = shared_from_this(), service, account] { return self->removeLocked(service, account); });
    return outcome.value.value_or(false);
}

bool KeychainStore::removeLocked(const std::string& service, const std::string& account)
{
    std::lock_guard guard(gate_);
    const int fromKeyring = setup_.keyring->remove(service, account);
    const int fromFile = setup_.file->remove(service, account);
    setup_.markers.remove(migratedMarker(service, account));
    setup_.markers.remove(retiredMarker(service, account));
    const bool keyringClear = fromKeyring == success || missingOrAbsent(fromKeyring);
    const bool fileClear = fromFile == success || fromFile == itemNotFound;
    if (keyringClear && fileClear)
        return true;
    log("keychain: clearing " + account + " did not finish (desktop keyring: " + words(fromKeyring)
        + "; file store: " + words(fromFile) + "); a copy may still exist.");
    return false;
}

} // namespace kovra::account
