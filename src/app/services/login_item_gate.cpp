#include "app/services/login_item_gate.h"

#include "app/services/login_items.h"
#include "platform/install_layout.h"
#include "platform/paths.h"
#include "platform/system_log.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QThreadPool>

namespace kovra {

using platform::InstallLayout;
using platform::ServiceStatus;

std::string LoginItem::description() const
{
    switch (kind) {
    case Kind::agent:
        return "user unit " + name;
    case Kind::daemon:
        return "system unit " + name;
    case Kind::loginItem:
        return "autostart entry " + name;
    case Kind::mainApp:
        break;
    }
    return "the app's autostart entry";
}

std::string loginItemStatusWord(ServiceStatus status)
{
    switch (status) {
    case ServiceStatus::notRegistered:
        return "notRegistered";
    case ServiceStatus::enabled:
        return "enabled";
    case ServiceStatus::requiresApproval:
        return "requiresApproval";
    case ServiceStatus::notFound:
        return "notFound";
    case ServiceStatus::unknown:
        break;
    }
    return "unknown";
}

namespace {

// An item the system has no object for.
class MissingLoginItem final : public LoginItemService {
public:
    ServiceStatus status() override { return ServiceStatus::notFound; }
    void registerItem() override { throw LoginItemError("no such item on this system"); }
    void unregisterItem() override { throw LoginItemError("no such item on this system"); }
};

} // namespace

LoginItemGate::LoginItemGate(Setup setup)
    : setup_(std::move(setup))
{
}

LoginItemGate& LoginItemGate::shared()
{
    static LoginItemGate* gate = [] {
        Setup setup;
        setup.program = InstallLayout::runningProgram();
        setup.home = platform::Paths::accountHome(); // the record's, not a moved $HOME
        setup.anyCopyAsks = qgetenv("KOVRA_LOGIN_GATE_ANY_COPY") == "1";
        auto* made = new LoginItemGate(std::move(setup)); // process-wide
        const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        made->provide(LoginItem::mainApp(),
            std::make_shared<AutostartLoginItem>((config + QStringLiteral("/autostart")).toStdString(),
                QCoreApplication::applicationFilePath()));
        made->provide(LoginItem::agent(kLockWatchdogUnit),
            std::make_shared<UserUnitLoginItem>(
                std::shared_ptr<platform::ServiceRegistry>(platform::createSystemdUserRegistry()),
                sentinelUnitName, std::string()));
        return made;
    }();
    return *gate;
}

void LoginItemGate::provide(const LoginItem& item, std::shared_ptr<LoginItemService> service)
{
    std::lock_guard lock(mutex_);
    services_[item.description()] = std::move(service);
}

bool LoginItemGate::mayAsk() const
{
    std::optional<std::filesystem::path> testPath;
    {
        std::lock_guard lock(mutex_);
        testPath = testPath_;
    }
    if (testPath)
        return InstallLayout::installed(*testPath, setup_.home);
    return setup_.anyCopyAsks || InstallLayout::runningCopyInstalled(setup_.program, setup_.home);
}

std::string LoginItemGate::bundlePath() const
{
    std::lock_guard lock(mutex_);
    return (testPath_ ? *testPath_ : setup_.program).string();
}

LoginItemService* LoginItemGate::service(LoginItemService* given)
{
    if (trap_) {
        ++trapped_;
        return nullptr;
    }
    return given;
}

void LoginItemGate::writeLog(const std::string& line) const
{
    if (setup_.systemLog)
        setup_.systemLog(line);
    else
        platform::SystemLog::write(platform::SystemLogLevel::notice, line);
}

void LoginItemGate::skip(const std::string& action, const LoginItem& item)
{
    const std::string what = item.description();
    {
        std::lock_guard lock(mutex_);
        if (!noted_.insert(action + " " + what).second)
            return;
    }
    writeLog(
        "[login-gate] skipped " + action + " " + what + ": not an installed copy (" + bundlePath() + ")");
}

namespace {

// The item's provided object, held for the call.
std::shared_ptr<LoginItemService> held(
    const std::map<std::string, std::shared_ptr<LoginItemService>>& provided, const LoginItem& item)
{
    if (const auto it = provided.find(item.description()); it != provided.end() && it->second)
        return it->second;
    static const auto missing = std::make_shared<MissingLoginItem>();
    return missing;
}

} // namespace

LoginItemService* LoginItemGate::admit(const char* action, const LoginItem& item, LoginItemService& given)
{
    if (!mayAsk()) {
        skip(action, item);
        return nullptr;
    }
    return service(&given);
}

std::shared_ptr<LoginItemService> LoginItemGate::provided(const LoginItem& item) const
{
    std::lock_guard lock(mutex_);
    return held(services_, item);
}

std::optional<ServiceStatus> LoginItemGate::status(const LoginItem& item, LoginItemService& given)
{
    LoginItemService* object = admit("status", item, given);
    return object ? std::optional(object->status()) : std::nullopt;
}

bool LoginItemGate::registerItem(const LoginItem& item, LoginItemService& given)
{
    LoginItemService* object = admit("register", item, given);
    if (object)
        object->registerItem();
    return object != nullptr;
}

bool LoginItemGate::unregisterItem(const LoginItem& item, LoginItemService& given)
{
    LoginItemService* object = admit("unregister", item, given);
    if (object)
        object->unregisterItem();
    return object != nullptr;
}

std::optional<ServiceStatus> LoginItemGate::status(const LoginItem& item)
{
    return status(item, *provided(item));
}

bool LoginItemGate::registerItem(const LoginItem& item)
{
    return registerItem(item, *provided(item));
}

bool LoginItemGate::unregisterItem(const LoginItem& item)
{
    return unregisterItem(item, *provided(item));
}

std::optional<std::string> LoginItemGate::readAtLaunch(std::vector<LoginItem> items)
{
    if (!mayAsk())
        return std::nullopt;
    if (items.empty())
        items.push_back(LoginItem::mainApp());
    std::string line;
    for (const LoginItem& item : items) {
        const std::shared_ptr<LoginItemService> object = provided(item);
        LoginItemService* asked = service(object.get());
        const std::string word
            = asked ? loginItemStatusWord(asked->status()) : std::string("not asked (not an installed copy)");
        line += (line.empty() ? "" : " ") + item.description() + "=" + word;
    }
    return line;
}

void LoginItemGate::readAtLaunchInBackground(std::vector<LoginItem> items)
{
    QThreadPool::globalInstance()->start(platform::handedOver([this, items = std::move(items)]() mutable {
        if (const auto line = readAtLaunch(std::move(items)))
            writeLog("[login-gate] read at launch from the installed copy: " + *line);
    }));
}

void LoginItemGateTrap::set(LoginItemGate& gate, bool on, std::optional<std::filesystem::path> testPath)
{
    gate.trap_ = on;
    gate.trapped_ = 0;
    std::lock_guard lock(gate.mutex_);
    gate.testPath_ = std::move(testPath);
}

int LoginItemGateTrap::trapped(LoginItemGate& gate)
{
    return gate.trapped_;
}

} // namespace kovra
