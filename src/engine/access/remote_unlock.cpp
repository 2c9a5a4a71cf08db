#include "engine/access/remote_unlock.h"

#include "engine/access/pam_unlock_typist.h"
#include "engine/access/unlock_hold.h"
#include "engine/admission/session_admission.h"
#include "platform/paths.h"

#include <QFile>

#include <chrono>
#include <cmath>
#include <pwd.h>
#include <thread>
#include <unistd.h>

namespace kovra {

namespace {

struct CodeText {
    std::string_view code;
    std::string_view message;
};

constexpr std::string_view kUnlockedStays = "Your computer is unlocked.";
constexpr std::string_view kUnlockedRelocks
    = "Your computer is unlocked. It locks again 10 minutes after you leave Kovra.";
constexpr std::string_view kFailed = "Kovra could not unlock the computer. Try again, or check the computer in person.";

constexpr CodeText kTexts[] = {
    { "typed_still_locked",
        "Kovra typed your password, but the computer still reports locked. Try again in a moment, or check the "
        "computer in person." },
    { "wrong_password", "Your computer did not accept that password." },
    { "not_locked", "Your computer is not locked right now." },
    { "not_allowed",
        "Only the person in control of this computer can unlock it. Ask for control, then try again." },
    { "bad_key",
        "This device's pairing with the computer is out of date. Scan the computer's Kovra code again, then try "
        "Unlock." },
    { "stale", "That unlock request expired or was already used. Try again." },
    { "busy", "An unlock is already in progress." },
    { "screen_sharing_off",
        "No VNC server is listening on this computer, so Kovra cannot reach its lock screen. Start the "
        "desktop's screen sharing (its VNC server) there, then try again." },
    { "untrusted_server",
        "Something other than the desktop's VNC server answered on this computer, so Kovra did not send your "
        "password." },
    { "unsupported", "This computer's VNC server does not offer the sign-in Kovra uses for unlocking." },
    { "bad_password",
        "That password has a character Kovra cannot type at the lock screen, or is longer than 63 "
        "characters." },
    { "failed", kFailed },
};

std::string userName()
{
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return {};
    return found->pw_name;
}

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void settleSteady(double seconds, const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (int step = 0; step < 1000; ++step) {
        if (std::chrono::steady_clock::now() >= deadline || condition())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

std::mutex& defaultsLock()
{
    static std::mutex lock;
    return lock;
}

RemoteUnlock::Hooks& installedDefaults()
{
    static RemoteUnlock::Hooks hooks;
    return hooks;
}

RemoteUnlock::Hooks completed(RemoteUnlock::Hooks h)
{
    if (!h.readState)
        h.readState = [] { return HostStateWatch::shared().readNow(); };
    if (!h.typist)
        h.typist = PamUnlockTypist::typist({});
    if (!h.settle)
        h.settle = &settleSteady;
    if (!h.accountName)
        h.accountName = &userName;
    if (!h.holdSession)
        h.holdSession
            = [](std::shared_ptr<RFBSocket> session) { UnlockHold::shared().hold(std::move(session)); };
    if (!h.secretProvider)
        h.secretProvider = [] { return RemoteUnlock::secretFromFile(platform::Paths::lanPairingFile()); };
    if (!h.leavesUnlocked)
        h.leavesUnlocked = [] { return UnlockHold::macOSLeavesUnlocked(UnlockHold::remoteManagementFile); };
    return h;
}

} // namespace

UnlockNow UnlockNow::current()
{
    return { steadySeconds(), wallSeconds() };
}

nlohmann::json RemoteUnlock::Reply::payload() const
{
    nlohmann::json out = { { "t", "unlockResult" }, { "ok", ok }, { "code", code }, { "message", message } };
    if (retryAfter)
        out["retryAfter"] = *retryAfter;
    return out;
}

RemoteUnlock::RemoteUnlock(Hooks hooks, double startedAt, int limit, double window)
    : hooks_(completed(std::move(hooks)))
    , startedAt_(startedAt)
    , rate_(limit, window)
{
}

void RemoteUnlock::installDefaults(Hooks hooks)
{
    std::lock_guard guard(defaultsLock());
    installedDefaults() = std::move(hooks);
}

RemoteUnlock& RemoteUnlock::shared()
{
    static RemoteUnlock* handler = [] {
        Hooks hooks;
        {
            std::lock_guard guard(defaultsLock());
            hooks = installedDefaults();
        }
        return new RemoteUnlock(std::move(hooks), wallSeconds());
    }();
    return *handler;
}

std::string RemoteUnlock::minutes(std::optional<int> seconds)
{
    if (!seconds)
        return "a few minutes";
    if (*seconds <= 60)
        return "1 minute";
    return std::to_string((*seconds + 59) / 60) + " minutes";
}

RemoteUnlock::Reply RemoteUnlock::reply(
    const std::string& code, bool ok, std::optional<int> retryAfter, bool leavesUnlocked)
{
    Reply r;
    r.ok = ok;
    r.code = code;
    r.retryAfter = retryAfter;
    if (code == "unlocked") {
        r.message = std::string(leavesUnlocked ? kUnlockedStays : kUnlockedRelocks);
    } else if (code == "rate_limited") {
        r.message = "Too many unlock attempts. Kovra allows 3 every 10 minutes; try again in "
            + minutes(retryAfter) + ".";
    } else {
        r.message = std::string(kFailed);
        for (const auto& t : kTexts) {
            if (t.code == code)
                r.message = std::string(t.message);
        }
    }
    return r;
}

std::optional<std::string> RemoteUnlock::secretFromFile(const std::filesystem::path& file)
{
    QFile f(QString::fromStdString(file.string()));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = f.read(1 << 16);
    return UnlockCrypto::pairingSecret(std::string_view(bytes.constData(), size_t(bytes.size())));
}

std::set<std::string> RemoteUnlock::viewingDevices(
    const std::vector<std::string>& roster, const std::vector<std::string>& room)
{
    std::set<std::string> keys;
    for (const auto* list : { &roster, &room }) {
        for (const auto& identity : *list) {
            if (identity.rfind(SessionAdmission::probePrefix, 0) == 0)
                continue;
            keys.insert(SessionAdmission::deviceKey(identity));
        }
    }
    return keys;
}

bool RemoteUnlock::allowed(const std::optional<std::string>& sender, const std::optional<std::string>& holder,
    const std::vector<std::string>& roster, const std::vector<std::string>& room)
{
    if (!sender || sender->empty())
        return false;
    if (holder)
        return *holder == *sender;
    const bool inRoom = std::find(room.begin(), room.end(), *sender) != room.end();
    return inRoom && viewingDevices(roster, room).size() == 1;
}

RemoteUnlock::Reply RemoteUnlock::handle(const std::optional<std::string>& box, const std::string& sender,
    bool allowed, bool assist, UnlockNow now)
{
    const HostState before = hooks_.readState();
    const auto finish = [&](Reply r) {
        r.before = before;
        r.after = hooks_.readState();
        return r;
    };
    const auto refuse = [&](const std::string& code, std::optional<int> retryAfter = std::nullopt) {
        return finish(reply(code, false, retryAfter, false));
    };
    if (!allowed || assist || sender.empty())
        return refuse("not_allowed");
    if (before != HostState::locked)
        return refuse("not_locked");
    {
        std::lock_guard guard(lock_);
        if (busy_)
            return refuse("busy");
        busy_ = true;
    }
    struct Release {
        RemoteUnlock* self;
        ~Release()
        {
            std::lock_guard guard(self->lock_);
            self->busy_ = false;
        }
    } release { this };

    std::optional<UnlockCrypto::Opened> opened;
    if (box) {
        std::optional<std::string> secret = hooks_.secretProvider();
        if (secret && !secret->empty()) {
            const platform::SecretBytes key = UnlockCrypto::key(*secret);
            platform::secureWipe(secret->data(), secret->size());
            auto result = UnlockCrypto::open(*box, key, sender);
            if (auto* o = std::get_if<UnlockCrypto::Opened>(&result))
                opened = std::move(*o);
        }
    }
    if (!opened)
        return refuse("bad_key");

    bool fresh = false;
    {
        std::lock_guard guard(lock_);
        for (auto it = seen_.begin(); it != seen_.end();)
            it = now.steady - it->second >= 660 ? seen_.erase(it) : std::next(it);
        fresh = seen_.emplace(opened->requestID, now.steady).second;
    }
    const double stamp = double(opened->timestamp);
    if (!fresh || std::fabs(now.wall - stamp) > UnlockCrypto::replayWindow || stamp < std::floor(startedAt_))
        return refuse("stale");
    if (const auto wait = rate_.take(now.steady))
        return refuse("rate_limited", *wait);

    const Probe probe = [this] { return hooks_.readState() == HostState::locked; };
    const std::string user = hooks_.accountName();
    RFBUnlock::Result result = hooks_.typist(user, opened->password, 3, probe);
    bool typedTwice = false;
    if (result.outcome == RFBUnlock::Outcome::typed) {
        hooks_.settle(8, [&] { return hooks_.readState() != HostState::locked; });
        if (hooks_.readState() == HostState::locked) {
            result.session.reset(); // closes the first connection
            result = hooks_.typist(user, opened->password, 5, probe);
            typedTwice = true;
        }
    }
    opened->wipe();

    Reply r;
    using O = RFBUnlock::Outcome;
    if (result.outcome == O::typed || result.outcome == O::stoppedUnlocked) {
        hooks_.settle(8, [&] { return hooks_.readState() != HostState::locked; });
        if (hooks_.readState() == HostState::locked) {
            result.session.reset();
            r = reply("typed_still_locked", false, std::nullopt, false);
        } else {
            r = reply("unlocked", true, std::nullopt, hooks_.leavesUnlocked());
            hooks_.holdSession(std::move(result.session));
        }
    } else {
        r = reply(std::string(RFBUnlock::rawValue(result.outcome)), false, std::nullopt, false);
    }
    r.note = result.note;
    if (typedTwice)
        r.note += " (typed twice; the first did not take)";
    return finish(std::move(r));
}

} // namespace kovra
