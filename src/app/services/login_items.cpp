#include "app/services/login_items.h"

#include "app/services/launch_at_login.h"
#include "platform/atomic_file.h"

#include <QFile>

namespace kovra {

using platform::ServiceStatus;

AutostartLoginItem::AutostartLoginItem(std::filesystem::path folder, QString program)
    : folder_(std::move(folder))
    , program_(std::move(program))
{
}

std::filesystem::path AutostartLoginItem::entryPath() const
{
    return folder_ / LaunchAtLogin::entryName;
}

ServiceStatus AutostartLoginItem::status()
{
    QFile file(QString::fromStdString(entryPath().string()));
    if (!file.open(QIODevice::ReadOnly))
        return ServiceStatus::notRegistered;
    return autostartEntryEnabled(QString::fromUtf8(file.readAll())) ? ServiceStatus::enabled
                                                                    : ServiceStatus::notRegistered;
}

void AutostartLoginItem::registerItem()
{
    std::string failure;
    if (!platform::writeFileAtomically(entryPath(), autostartEntry(program_).toStdString(), &failure))
        throw LoginItemError("could not write " + entryPath().string() + " (" + failure + ")");
}

void AutostartLoginItem::unregisterItem()
{
    std::error_code error;
    std::filesystem::remove(entryPath(), error);
    if (error)
        throw LoginItemError("could not remove " + entryPath().string() + " (" + error.message() + ")");
}

UserUnitLoginItem::UserUnitLoginItem(
    std::shared_ptr<platform::ServiceRegistry> registry, std::string unit, std::string text)
    : registry_(std::move(registry))
    , unit_(std::move(unit))
    , text_(std::move(text))
{
}

ServiceStatus UserUnitLoginItem::status()
{
    return registry_->status(unit_);
}

void UserUnitLoginItem::registerItem()
{
    if (text_.empty())
        throw LoginItemError(unit_ + " is registered by its owner, which writes its text");
    std::string error;
    if (!registry_->registerUnit(unit_, text_, &error))
        throw LoginItemError(error);
}

void UserUnitLoginItem::unregisterItem()
{
    std::string error;
    if (!registry_->unregisterUnit(unit_, &error))
        throw LoginItemError(error);
}

GatedServiceRegistry::GatedServiceRegistry(
    LoginItemGate& gate, LoginItem item, std::shared_ptr<platform::ServiceRegistry> inner)
    : gate_(gate)
    , item_(std::move(item))
    , inner_(std::move(inner))
{
}

ServiceStatus GatedServiceRegistry::status(const std::string& unit)
{
    UserUnitLoginItem object(inner_, unit, {});
    return gate_.status(item_, object).value_or(ServiceStatus::unknown);
}

bool GatedServiceRegistry::registerUnit(const std::string& unit, const std::string& text, std::string* error)
{
    UserUnitLoginItem object(inner_, unit, text);
    try {
        if (gate_.registerItem(item_, object))
            return true;
        *error = "not an installed copy";
    } catch (const LoginItemError& refusal) {
        *error = refusal.what();
    }
    return false;
}

bool GatedServiceRegistry::unregisterUnit(const std::string& unit, std::string* error)
{
    UserUnitLoginItem object(inner_, unit, {});
    try {
        if (gate_.unregisterItem(item_, object))
            return true;
        *error = "not an installed copy";
    } catch (const LoginItemError& refusal) {
        *error = refusal.what();
    }
    return false;
}

} // namespace kovra
