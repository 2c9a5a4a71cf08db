#include "app/viewer/picture/quality_stores.h"

#include "app/viewer/picture/auto_sharp_driver.h"

#include <QSettings>

#include <algorithm>
#include <string_view>
#include <vector>

namespace kovra::viewer {

namespace {

constexpr std::string_view kQualityPrefix = "quality_";
constexpr const char* kStart = "viewer_quality_start";
constexpr const char* kBeforeFast = "viewer_quality_before_fast";
constexpr const char* kMigrated = "quality_autosharp_migrated_v1";
constexpr const char* kBudgetLast = "viewer_budget_last";
constexpr const char* kCfpsDefault = "viewer_cfps_default";

std::string qualityKey(const std::string& device)
{
    return "quality_" + device;
}
std::string chosenKey(const std::string& device)
{
    return "quality_chosen_" + device;
}
std::string roadKey(const std::string& device)
{
    return "quality_before_road_" + device;
}

// The settings file keeps no value types: a stored flag reads back as the text "true" or
// "false", which no quality id is.
bool looksLikeFlag(const std::string& value)
{
    return value == "true" || value == "false";
}

// Every key of the settings file, read once for the walk.
std::vector<std::string> storedKeys(const platform::Defaults& defaults)
{
    const QSettings settings(QString::fromStdString(defaults.file().string()), QSettings::IniFormat);
    std::vector<std::string> keys;
    for (const auto& key : settings.allKeys())
        keys.push_back(key.toStdString());
    return keys;
}

} // namespace

QualityStore& QualityStore::shared()
{
    static QualityStore store(platform::Defaults::standard());
    return store;
}

QualityStore::QualityStore(platform::Defaults defaults)
    : defaults_(std::move(defaults))
{
    migrateToAutoSharpIfNeeded();
}

std::string QualityStore::resolve(const std::string& device) const
{
    if (!device.empty())
        if (auto q = defaults_.string(qualityKey(device)); q && !q->empty())
            return *q;
    if (auto start = defaults_.string(kStart))
        return *start;
    return "autoSharp";
}

void QualityStore::set(const std::string& quality, const std::string& device) const
{
    if (quality.empty() || device.empty())
        return;
    defaults_.setString(qualityKey(device), quality);
    defaults_.setBool(chosenKey(device), true);
}

std::string QualityStore::beginSession(const std::string& device) const
{
    const std::string start = defaults_.string(kStart).value_or("autoSharp");
    if (!device.empty()) {
        clearRoad(device);
        defaults_.setString(qualityKey(device), start);
    }
    return start;
}

void QualityStore::clearRoad(const std::string& device) const
{
    if (!device.empty())
        defaults_.remove(roadKey(device));
}

std::optional<std::string> QualityStore::roadBefore(const std::string& device) const
{
    if (device.empty())
        return std::nullopt;
    return defaults_.string(roadKey(device));
}

void QualityStore::roadStepDown(const std::string& device, const std::string& current) const
{
    if (device.empty())
        return;
    if (!roadBefore(device))
        defaults_.setString(roadKey(device), current.empty() ? "autoSharp" : current);
    defaults_.setString(qualityKey(device), current == "fast" || current == "balanced" ? "fast" : "balanced");
}

std::string QualityStore::toggleFaster(const std::string& current) const
{
    if (current == "fast")
        return defaults_.string(kBeforeFast).value_or("autoSharp");
    defaults_.setString(kBeforeFast, current.empty() ? "autoSharp" : current);
    return "fast";
}

void QualityStore::migrateToAutoSharpIfNeeded() const
{
    if (defaults_.boolValue(kMigrated))
        return;
    // Marked first, so a migration cut short never runs twice.
    defaults_.setBool(kMigrated, true);
    const auto storedStart = defaults_.string(kStart);
    for (const auto& key : storedKeys(defaults_)) {
        if (!key.starts_with(kQualityPrefix) || key.starts_with("quality_before_road_")
            || key.starts_with("quality_chosen_") || key == kMigrated)
            continue;
        const auto stored = defaults_.string(key);
        if (!stored || looksLikeFlag(*stored))
            continue;
        const std::string device = key.substr(kQualityPrefix.size());
        std::optional<std::string> parked;
        bool chosenByHand = false;
        if (!device.empty()) {
            parked = defaults_.string(roadKey(device));
            chosenByHand = defaults_.boolValue(chosenKey(device));
        }
        const auto pick = QualityMigration::openingPick(stored, storedStart, parked, chosenByHand);
        if (pick != *stored)
            defaults_.setString(key, pick);
        if (parked && !device.empty())
            defaults_.remove(roadKey(device));
    }
}

BudgetStore& BudgetStore::shared()
{
    static BudgetStore store(platform::Defaults::standard());
    return store;
}

BudgetStore::BudgetStore(platform::Defaults defaults)
    : defaults_(std::move(defaults))
{
}

int BudgetStore::resolve(const std::string& device) const
{
    if (!device.empty() && defaults_.contains("budget_" + device))
        return int(std::clamp<std::int64_t>(defaults_.integer("budget_" + device), INT32_MIN, INT32_MAX));
    return defaultBudget();
}

int BudgetStore::defaultBudget() const
{
    if (!defaults_.contains(kBudgetLast))
        return 0;
    return int(std::clamp<std::int64_t>(defaults_.integer(kBudgetLast), INT32_MIN, INT32_MAX));
}

void BudgetStore::set(int mbps, const std::string& device) const
{
    if (device.empty())
        return;
    defaults_.setInteger("budget_" + device, mbps);
    defaults_.setInteger(kBudgetLast, mbps);
}

ConstantFPSStore& ConstantFPSStore::shared()
{
    static ConstantFPSStore store(platform::Defaults::standard());
    return store;
}

ConstantFPSStore::ConstantFPSStore(platform::Defaults defaults)
    : defaults_(std::move(defaults))
{
}

bool ConstantFPSStore::resolve(const std::string& device) const
{
    if (!device.empty() && defaults_.contains("cfps_" + device))
        return defaults_.boolValue("cfps_" + device);
    return defaultOn();
}

bool ConstantFPSStore::defaultOn() const
{
    return defaults_.contains(kCfpsDefault) && defaults_.boolValue(kCfpsDefault);
}

} // namespace kovra::viewer
