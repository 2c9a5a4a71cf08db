// A sysfs tree of its own for one test: the interfaces it names are driven by Linux's Thunderbolt
// networking driver (their device's driver link ends in "thunderbolt-net"), and the cable rule
// reads this tree instead of /sys while the object lives (KOVRA_SYS_ROOT, put back afterwards).
#pragma once

#include "cable/cable_interface.h"

#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kovra::test {

class CableSysfs {
public:
    explicit CableSysfs(const std::vector<std::string>& thunderboltNet = {})
    {
        if (const char* old = std::getenv(cable::kSysRootVariable))
            saved_ = old;
        const std::filesystem::path root = dir_.path().toStdString();
        const auto drivers = root / "sys/bus/thunderbolt/drivers";
        std::filesystem::create_directories(drivers / cable::kThunderboltNetDriver);
        for (const auto& name : thunderboltNet)
            addDriven(name, cable::kThunderboltNetDriver);
        ::setenv(cable::kSysRootVariable, root.c_str(), 1);
    }
    ~CableSysfs()
    {
        if (saved_)
            ::setenv(cable::kSysRootVariable, saved_->c_str(), 1);
        else
            ::unsetenv(cable::kSysRootVariable);
    }
    CableSysfs(const CableSysfs&) = delete;
    CableSysfs& operator=(const CableSysfs&) = delete;

    /// `name` with a device that `driver` drives (its folder under sys/bus/thunderbolt/drivers).
    void addDriven(const std::string& name, const std::string& driver)
    {
        const std::filesystem::path root = dir_.path().toStdString();
        const auto device = root / "sys/devices/pci0000:00/0-1/0-1.0" / name;
        std::filesystem::create_directories(device);
        std::filesystem::create_directories(root / "sys/bus/thunderbolt/drivers" / driver);
        std::error_code ec;
        std::filesystem::create_directory_symlink(
            root / "sys/bus/thunderbolt/drivers" / driver, device / "driver", ec);
        std::filesystem::create_directories(root / "sys/class/net" / name);
        std::filesystem::create_directory_symlink(device, root / "sys/class/net" / name / "device", ec);
    }
    /// `name` with no device at all (a bridge, a veth).
    void addVirtual(const std::string& name)
    {
        std::filesystem::create_directories(
            std::filesystem::path(dir_.path().toStdString()) / "sys/class/net" / name);
    }
    std::string root() const { return dir_.path().toStdString(); }

private:
    QTemporaryDir dir_;
    std::optional<std::string> saved_;
};

} // namespace kovra::test
