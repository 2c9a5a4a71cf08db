// A session over a simulated keyring and a real file store, on lanes of its own, with settings in a
// scratch folder; shared by the session's test files.
#pragma once

#include "app/account/account_session.h"
#include "app/account/keychain_store.h"
#include "log_lines.h"
#include "platform/sim/sim_keychain.h"
#include "support/async_wait.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

namespace kovra::account {

using namespace std::chrono_literals;

inline constexpr double kNow = 1800000000;

inline std::string tokenFor(const std::string& cid)
{
    const auto claims = QByteArray::fromStdString(nlohmann::json { { "cid", cid } }.dump())
                            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return claims.toStdString() + ".c2ln";
}

// A session over a simulated keyring and a real file store, on lanes of its own, with settings in
// a scratch folder.
struct SessionFixture {
    explicit SessionFixture(bool unsignedBuild = false)
        : folder(dir.path().toStdString())
        , standard(folder / "standard.ini")
        , prefs(folder / "prefs.ini")
    {
        keyringLane.setLog([this](const std::string& line) { note(line); });
        fileLane.setLog([this](const std::string& line) { note(line); });
        KeychainStore::Setup setup { keyring, platform::makeFileKeychain(folder / "Keychain"), &keyringLane,
            &fileLane, platform::Defaults(folder / "markers.ini"), "b1",
            [this](const std::string& l) { note(l); } };
        KeychainStore::replaceShared(std::make_shared<KeychainStore>(std::move(setup)));
        setSignatureCannotHoldGrantsForTests(unsignedBuild);
        AccountKeychain::resetForTests();
    }
    ~SessionFixture()
    {
        keyring->setStalled(false);
        // A write still under way (a keyring write handed over from another lane) ends before the
        // scratch folder goes.
        for (auto* lane : { &keyringLane, &fileLane })
            for (int i = 0; i < 200 && !lane->run<int>("drain", 2.0, [] { return 0; }).answered(); ++i)
                std::this_thread::sleep_for(10ms);
        KeychainStore::replaceShared(nullptr);
        setSignatureCannotHoldGrantsForTests(std::nullopt);
        AccountKeychain::resetForTests();
    }
    AccountSession::Services services(bool unsignedBuild = false)
    {
        AccountSession::Services s { standard, prefs };
        s.unsignedBuild = unsignedBuild;
        s.now = [] { return kNow; };
        s.log = [this](const std::string& line) { note(line); };
        s.systemLog = [this](const std::string& line) { note("system log: " + line); };
        s.reconcileAccount = [this] { ++reconciles; };
        s.registerDevice = [this] { ++registrations; };
        s.reloadEvery = 200ms;
        return s;
    }
    void store(const AccountIdentity& identity)
    {
        keyring->put(AccountKeychain::kService, "identity", identity.toJson(), {});
    }
    void note(const std::string& line) { log.note(line); }
    int linesWith(const std::string& text) const { return log.with(text); }

    LogLines log;
    QTemporaryDir dir;
    std::filesystem::path folder;
    platform::Defaults standard;
    platform::Defaults prefs;
    std::shared_ptr<platform::SimKeychain> keyring = std::make_shared<platform::SimKeychain>();
    // A budget a loaded machine's normal read stays well inside (a read past it counts as the
    // keyring not answering); the stall cases wait it out once.
    KeychainBound keyringLane { "kovra.keychain.test-dp", 2.0 * test::waitScale };
    KeychainBound fileLane { "kovra.keychain.test-file", 2.0 * test::waitScale };
    int reconciles = 0;
    int registrations = 0;
};

} // namespace kovra::account
