// "--selftest-account-person": who is signed in, checked without network or keychain. Writes only
// scratch settings files and one probe key, and removes them again.
#include "app/account/account_person.h"
#include "app/account/account_session.h"
#include "app/account/kovra_keyring.h"
#include "app/account/ostrel_person.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace kovra::account {

int AccountSession::runPersonSelftest()
{
    std::vector<std::string> failures;
    for (const auto& line : OstrelPerson::selftest())
        failures.push_back("shared rule: " + line);
    auto expect = [&](bool ok, const char* message) {
        if (!ok)
            failures.emplace_back(message);
    };
    using OstrelPerson::testToken;
    using OstrelPerson::Verdict;
    using Opt = std::optional<std::string>;
    const std::string main = "main@example.com", second = "second@example.com", door = "door@example.com";
    const std::string a = "cid-AAAAAAAA", b = "cid-BBBBBBBB";
    const double now = double(QDateTime::currentSecsSinceEpoch());
    const std::string tokenA = testToken({ { "email", main }, { "cid", a } });
    const AccountIdentity live { door, "Test User", testToken({ { "email", door }, { "cid", a } }),
        now + 86400 };
    AccountIdentity lapsed = live;
    lapsed.exp = now - 86400;
    const auto scratch = [](const QString& name) { return QDir::temp().filePath(name).toStdString(); };

    expect(OstrelPerson::cid(tokenA) == a, "person id not read from a token");
    expect(OstrelPerson::compare(Opt(a), Opt(second), tokenA, Opt(main), std::nullopt) == Verdict::same,
        "two addresses of ONE person id were treated as two accounts");
    expect(OstrelPerson::compare(
               Opt(a), Opt(main), testToken({ { "email", main }, { "cid", b } }), Opt(main), std::nullopt)
            == Verdict::different,
        "two person ids were treated as one account because the address matched");
    expect(usable(live, now), "CONTROL: a live sign-in did not read as signed in");
    expect(!usable(lapsed, now), "an expired sign-in read as signed in");
    {
        const std::filesystem::path nowhere = scratch(QStringLiteral("kovra-person-selftest-unused.ini"));
        AccountSession bare(
            Services { platform::Defaults { nowhere }, platform::Defaults { nowhere } }, false);
        bare.identity_ = lapsed;
        expect(!bare.email(), "an expired sign-in's address would still be drawn as signed in");
        bare.identity_ = live;
        expect(bare.person() && bare.person()->cid == a, "the identity does not expose its person id");
    }
    expect(OstrelPerson::compare(Opt(a), Opt(main), testToken({ { "email", main } }), Opt(main), std::nullopt)
            == Verdict::unknown,
        "a remembered person was matched on the address because the token named nobody");

    const auto both = liveExpiry({ { "exp", now + 7200 } }, testToken({ { "exp", now + 3600 } }), now);
    expect(both && std::abs(*both - (now + 3600)) <= 2,
        "the earlier of the answer's and the token's expiry did not count");
    expect(liveExpiry(nlohmann::json::object(), testToken({ { "exp", now + 3600 } }), now).has_value(),
        "CONTROL: a token's own expiry was not read when the answer left it out");
    expect(!liveExpiry(nlohmann::json::object(), testToken({ { "cid", a } }), now),
        "an answer with no expiry anywhere was given a made-up lifetime");
    expect(!liveExpiry({ { "exp", now + 30 } }, testToken({ { "cid", a } }), now),
        "an answer about to expire was accepted as live though isExpired would refuse it");
    expect(!liveExpiry({ { "exp", now + 7200 } }, testToken({ { "exp", now - 3600 } }), now),
        "an expired token was drawn live because the answer named a later expiry");

    KovraKeyring::takeWanted();
    KovraKeyring::putWanted("ost_selftest_older");
    KovraKeyring::putWanted("ost_selftest_newer");
    expect(KovraKeyring::takeWanted() == "ost_selftest_newer",
        "an older sign-in's keyring would be written over a newer one");
    expect(!KovraKeyring::takeWanted(), "a keyring write would be repeated by the job behind it");

    using viewer::AccountPerson;
    using viewer::RosterCache::belongs;
    const std::string tag = viewer::RosterCache::accountTag(AccountPerson { a, main });
    expect(tag == "cid:cid-AAAAAAAA", "the roster is not keyed on the person id");
    expect(belongs(tag, AccountPerson { a, second }),
        "the same person through another address lost their roster");
    expect(!belongs(tag, AccountPerson { b, main }), "a different person was handed someone else's roster");
    expect(belongs(main, AccountPerson { a, main }),
        "a roster saved before person ids was not recognized for the same address");
    expect(!belongs(second, AccountPerson { a, main }), "a legacy roster under another address was adopted");
    expect(!belongs(tag, std::nullopt), "a signed-out computer read a signed-in roster");
    expect(!belongs("", AccountPerson { a, main }), "a grant-only roster was adopted by an account");

    // The preference stores of an unsigned and a signed build.
    const auto unsignedStore = platform::Defaults::suite(kUnsignedBuildSuite);
    const auto standardStore = platform::Defaults::standard();
    expect(unsignedStore.file() != standardStore.file(),
        "an unsigned build was handed the signed app's own preferences");
    expect(Services::standard().unsignedBuild || Services::standard().prefs.file() == standardStore.file(),
        "CONTROL: a signed build was moved off its own preferences");
    const std::string probe = "kovra.selftest.prefs-probe." + std::to_string(::getpid());
    unsignedStore.setBool(probe, true);
    expect(!standardStore.contains(probe),
        "a write to the unsigned build's preferences showed up in the signed app's");
    expect(unsignedStore.boolValue(probe),
        "CONTROL: the unsigned build's own preferences did not keep the write");
    unsignedStore.remove(probe);

    // The stored contact address, in a scratch store.
    const std::filesystem::path mirror
        = scratch(QStringLiteral("kovra.selftest.contact-mirror.%1.ini").arg(::getpid()));
    {
        const platform::Defaults store(mirror);
        if (!store.setString(kContactEmailKey, "kept@example.com")) {
            failures.emplace_back("the stored-address checks could not run (no scratch preferences)");
        } else {
            AccountSession bare(Services { store, store }, false);
            bare.services_.now = [now] { return now; };
            bare.services_.unsignedBuild = true;
            bare.identity_.reset();
            bare.publishContactEmail();
            expect(store.string(kContactEmailKey) == "kept@example.com",
                "an unsigned build cleared the stored account address");
            bare.identity_ = live;
            bare.publishContactEmail();
            expect(store.string(kContactEmailKey) == "kept@example.com",
                "an unsigned build overwrote the stored account address");
            bare.services_.unsignedBuild = false;
            bare.publishContactEmail();
            expect(store.string(kContactEmailKey) == door,
                "CONTROL: a signed build did not store the address it signed in with");
            bare.identity_.reset();
            bare.publishContactEmail();
            expect(!store.contains(kContactEmailKey),
                "CONTROL: a signed build did not clear the address on sign-out");
        }
    }
    QFile::remove(QString::fromStdString(mirror.string()));

    if (failures.empty()) {
        std::printf("account-person selftest: all passed (38 checks)\n");
        return 0;
    }
    std::printf("account-person selftest FAILED (%zu)\n", failures.size());
    for (const auto& failure : failures)
        std::printf("  - %s\n", failure.c_str());
    return 1;
}

} // namespace kovra::account
