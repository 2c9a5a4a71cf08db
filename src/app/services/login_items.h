// The system's objects behind the login-item gate on Linux: the XDG autostart entry that opens
// the app at login, a systemd user unit, and a service registry whose every call goes through the
// gate (what the host lock's watchdog registers with).
#pragma once

#include "app/services/login_item_gate.h"

#include <QString>

namespace kovra {

/// The autostart entry `folder`/kovra-desktop.desktop that starts `program`; written atomically.
class AutostartLoginItem final : public LoginItemService {
public:
    AutostartLoginItem(std::filesystem::path folder, QString program);
    platform::ServiceStatus status() override;
    void registerItem() override;
    void unregisterItem() override;
    std::filesystem::path entryPath() const;

private:
    std::filesystem::path folder_;
    QString program_;
};

/// A user unit with the given text (empty: only its status can be read).
class UserUnitLoginItem final : public LoginItemService {
public:
    UserUnitLoginItem(
        std::shared_ptr<platform::ServiceRegistry> registry, std::string unit, std::string text);
    platform::ServiceStatus status() override;
    void registerItem() override;
    void unregisterItem() override;

private:
    std::shared_ptr<platform::ServiceRegistry> registry_;
    std::string unit_;
    std::string text_;
};

/// `inner`'s units, reached only through `gate` as `item`: a refused copy calls nothing (a status
/// reads unknown, a registration fails with "not an installed copy").
class GatedServiceRegistry final : public platform::ServiceRegistry {
public:
    GatedServiceRegistry(
        LoginItemGate& gate, LoginItem item, std::shared_ptr<platform::ServiceRegistry> inner);
    platform::ServiceStatus status(const std::string& unit) override;
    bool registerUnit(const std::string& unit, const std::string& text, std::string* error) override;
    bool unregisterUnit(const std::string& unit, std::string* error) override;

private:
    LoginItemGate& gate_;
    LoginItem item_;
    std::shared_ptr<platform::ServiceRegistry> inner_;
};

} // namespace kovra
