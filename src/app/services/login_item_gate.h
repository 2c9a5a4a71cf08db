// The one door to the system's login items and services: the app's own login item (its XDG
// autostart entry), the lock watchdog's agent (the kovra-sentinel systemd user unit) and the
// privileged helper's daemon (the kovra-privd system units). Only an installed copy gets through
// (platform::InstallLayout); a refused call does nothing, gives no status or false, and leaves one
// line in the system log per kind of call.
#pragma once

#include "platform/service_registry.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovra {

/// What can be asked about; `name` is the systemd unit (agent: a user unit, daemon: a system unit)
/// or the autostart entry (loginItem).
struct LoginItem {
    enum class Kind { agent, daemon, loginItem, mainApp };
    Kind kind = Kind::mainApp;
    std::string name;

    static LoginItem agent(std::string unit) { return { Kind::agent, std::move(unit) }; }
    static LoginItem daemon(std::string unit) { return { Kind::daemon, std::move(unit) }; }
    static LoginItem loginItem(std::string id) { return { Kind::loginItem, std::move(id) }; }
    static LoginItem mainApp() { return {}; }
    /// "user unit x.service", "system unit x.socket", "autostart entry x", "the app's autostart entry".
    std::string description() const;
};

/// The private tunnel's helper (kovra-privd), started through its system socket unit.
inline constexpr const char* kRailHelperUnit = "kovra-privd.socket";
/// The host lock's watchdog (kovra-sentinel) as a systemd user unit.
inline constexpr const char* sentinelUnitName = "kovra-sentinel.service";
inline constexpr const char* kLockWatchdogUnit = sentinelUnitName;

/// "notRegistered", "enabled", "requiresApproval", "notFound", "unknown".
std::string loginItemStatusWord(platform::ServiceStatus status);

/// A refusal by the system (what the original throws from ServiceManagement).
struct LoginItemError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// The system's object for one item. Blocking: off the main thread.
class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual platform::ServiceStatus status() = 0;
    /// Throws LoginItemError when the system refuses.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

/// Any thread.
class LoginItemGate {
public:
    struct Setup {
        std::filesystem::path program; ///< this copy, links resolved
        std::filesystem::path home; ///< the account's home
        bool anyCopyAsks = false; ///< KOVRA_LOGIN_GATE_ANY_COPY=1: a development copy asks too
        std::function<void(const std::string&)> systemLog; ///< none: platform::SystemLog
    };
    explicit LoginItemGate(Setup setup);
    /// The running copy's gate, with the system's objects for the three items the app uses.
    static LoginItemGate& shared();

    /// Gives the system's object for an item (items without one read as not found).
    void provide(const LoginItem& item, std::shared_ptr<LoginItemService> service);

    /// Whether this copy may ask the system (computed on every call).
    bool mayAsk() const;
    /// The path the skip lines name (the self-test's stand-in path while it is set).
    std::string bundlePath() const;
    /// None when refused (or while the self-test counts).
    std::optional<platform::ServiceStatus> status(const LoginItem& item);
    /// False when refused; a refusal by the system is thrown (LoginItemError).
    bool registerItem(const LoginItem& item);
    bool unregisterItem(const LoginItem& item);
    /// The same with a given object for the item (an owner that writes the item's definition).
    std::optional<platform::ServiceStatus> status(const LoginItem& item, LoginItemService& service);
    bool registerItem(const LoginItem& item, LoginItemService& service);
    bool unregisterItem(const LoginItem& item, LoginItemService& service);
    /// One line of "<item>=<word>" (the app's entry alone when empty); none when refused.
    std::optional<std::string> readAtLaunch(std::vector<LoginItem> items);
    /// Reads and logs that line on a worker thread; returns at once.
    void readAtLaunchInBackground(std::vector<LoginItem> items);
    /// Writes the skip line once per action and item.
    void skip(const std::string& action, const LoginItem& item);

    /// "--selftest-login-gate": prints PASS/FAIL lines, returns the exit status.
    static int selftestCLI(const std::vector<std::string>& arguments);

private:
    friend struct LoginItemGateTrap;
    /// The object a call reaches: `given`, or none while the self-test counts.
    LoginItemService* service(LoginItemService* given);
    /// `given`, or none after the skip line of a refused copy (or while counting).
    LoginItemService* admit(const char* action, const LoginItem& item, LoginItemService& given);
    std::shared_ptr<LoginItemService> provided(const LoginItem& item) const;
    void writeLog(const std::string& line) const;

    Setup setup_;
    mutable std::mutex mutex_;
    std::set<std::string> noted_;
    std::map<std::string, std::shared_ptr<LoginItemService>> services_;
    // Self-test only: count instead of asking, and a stand-in path for this copy.
    std::atomic<bool> trap_ { false };
    std::atomic<int> trapped_ { 0 };
    std::optional<std::filesystem::path> testPath_;
};

/// The self-test's hooks into a gate (counting mode and the stand-in path).
struct LoginItemGateTrap {
    static void set(LoginItemGate& gate, bool on, std::optional<std::filesystem::path> testPath);
    static int trapped(LoginItemGate& gate);
};

} // namespace kovra
