#include "app/services/legacy_settings_carry.h"

#include "platform/defaults_contents.h"

#include <QSet>
#include <QStringList>

#include <algorithm>

namespace kovra::LegacySettingsCarry {

namespace {

const QSet<QString>& skipExact()
{
    static const QSet<QString> keys { "device_id_v1", "device_id_hw_v1", "diag_install_id", "install_key_v1",
        "lan_secret_v1", "kovra.viewer.installTag", "VQUpdateLastCheck", "VQUpdateJustUpdatedTo",
        "VQUpdateSwapFailCount", "VQUpdateSwapFailVersion", "settings.pane", "anywhereIntentUpdatedAt",
        "viewer.rail.failedAt", "viewer.rail.neverConnectedAt", "viewer.cable.neverConnectedAt", kFlag };
    return keys;
}

const QStringList& skipPrefixes()
{
    static const QStringList prefixes { "NS", "Apple", "com.apple", "WebKit", "SU", "_", "kovra.keychain.",
        "kmm.", "unsignedBuildNoticeShown", "ribbonhint_", "MSApp" };
    return prefixes;
}

QString deviceID(const QVariantMap& contents)
{
    const QVariant value = contents.value(QStringLiteral("device_id_v1"));
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

} // namespace

QVariantMap plan(const QVariantMap& old, const QVariantMap& current)
{
    const QString oldID = deviceID(old);
    const QString newID = deviceID(current);
    const bool rewrite = !oldID.isEmpty() && !newID.isEmpty() && oldID != newID;
    const auto renamed = [&](QString key) { return rewrite ? key.replace(oldID, newID) : key; };
    QVariantMap out;
    for (auto it = old.begin(); it != old.end(); ++it) {
        if (skipExact().contains(it.key()))
            continue;
        if (std::any_of(skipPrefixes().begin(), skipPrefixes().end(),
                [&](const QString& prefix) { return it.key().startsWith(prefix); }))
            continue;
        const QString key = renamed(it.key());
        if (current.contains(key))
            continue; // the current value always wins
        QVariant value = it.value();
        if (value.typeId() == QMetaType::QVariantMap) {
            // Of two entries that meet after the rename, the one named with the new id wins.
            const QVariantMap inner = value.toMap();
            QVariantMap copied;
            for (auto entry = inner.begin(); entry != inner.end(); ++entry) {
                const QString innerKey = renamed(entry.key());
                if (!copied.contains(innerKey) || entry.key() == innerKey)
                    copied.insert(innerKey, entry.value());
            }
            value = copied;
        }
        out.insert(key, value);
    }
    return out;
}

int carryOnce(const platform::Defaults& defaults, const std::optional<platform::Defaults>& legacy,
    const std::optional<std::string>& bundleID)
{
    if (bundleID == kLegacyID || defaults.boolValue(kFlag))
        return 0;
    const QVariantMap old = legacy ? platform::settingsContents(*legacy) : QVariantMap();
    const QVariantMap planned = plan(old, platform::settingsContents(defaults));
    for (auto it = planned.begin(); it != planned.end(); ++it)
        defaults.setValue(it.key().toStdString(), it.value());
    defaults.setBool(kFlag, true);
    return static_cast<int>(planned.size());
}

} // namespace kovra::LegacySettingsCarry
