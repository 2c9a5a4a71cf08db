#include "app/viewer/connect/prefs_sync_links.h"

#include "app/account/device_identity.h"
#include "app/account/prefs_sync.h"
#include "app/lock/lock_policy.h"
#include "app/rail/rail_tunnel.h"
#include "app/shell/diag_log.h"
#include "app/shell/theme_store.h"
#include "app/viewer/connect/tile_layout_store.h"
#include "app/viewer/connect/viewer_services.h"

namespace kovra {
namespace {

PrefsSync::Owners standardOwners()
{
    PrefsSync::Owners o(platform::Defaults::standard());
    o.deviceId = [] { return account::DeviceIdentity::id(); };
    o.tileLayout = [](const nlohmann::json& document) {
        // From the first pull on, the store's changes go to the account.
        TileLayoutStore::sender = &PrefsSync::pushTileLayout;
        TileLayoutStore::note = [](const std::string& line) { DiagLog::shared().log(line); };
        TileLayoutStore::shared().applyFromSyncDocument(document);
    };
    o.lockPolicy = [](const std::string& text, std::int64_t stamp) {
        return KovraLockPolicyStore::shared().applyFromSync(text, stamp);
    };
    o.theme = [](const std::string& id) { ThemeStore::shared().applyFromSync(QString::fromStdString(id)); };
    o.intent = [](bool on) { rail::RailTunnel::shared().applySyncedIntent(on); };
    o.log = [](const std::string& line) { DiagLog::shared().log(line); };
    return o;
}

} // namespace

void installPrefsSyncLinks()
{
    auto& links = PrefsSync::links();
    links.accountToken = []() -> std::optional<std::string> {
        const auto& token = viewerConnectServices().accountToken;
        return token ? token() : std::nullopt;
    };
    links.standardOwners = &standardOwners;
}

} // namespace kovra
