// The account's preference document ("/prefs" on the pairing service): pulled at launch and after
// a sign-in and handed part by part to its owners (the dashboard's tile sizes, the host lock's
// policy, the colour scheme, this device's private tunnel intent), each of which keeps the newer
// copy by stamp; an owner's own change is pushed on its own. Signed out, nothing is sent.
#pragma once

#include "platform/defaults.h"

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kovra {

struct PrefsSync {
    /// Local stamp of the colour scheme last taken from the account (ms since 1970).
    static constexpr const char* kThemeStampKey = "pro_theme_updatedAt";

    /// Whom a pull hands the document to; `standard()` is the app's own stores (main thread), as
    /// `links().standardOwners` makes them.
    struct Owners {
        explicit Owners(platform::Defaults settings)
            : defaults(std::move(settings))
        {
        }
        platform::Defaults defaults;
        std::function<std::string()> deviceId;
        /// The whole document: the tile layout store reads its two fields itself.
        std::function<void(const nlohmann::json& document)> tileLayout;
        /// The policy text and stamp; answers "applied", "pushed" or "same".
        std::function<std::string(const std::string& text, std::int64_t stamp)> lockPolicy;
        std::function<void(const std::string& schemeId)> theme;
        std::function<void(bool on)> intent;
        std::function<void(const std::string& line)> log;
        static Owners standard();
    };

    /// What the sync borrows from the parts above the account: the token its requests carry and
    /// the app's own stores. The viewer's connect services install both when they are made
    /// (viewerConnectServices()); until then the sync is signed out and hands out nothing.
    struct Links {
        std::function<std::optional<std::string>()> accountToken;
        std::function<Owners()> standardOwners;
    };
    static Links& links();

    /// Fetches the document and hands it out; a failed or refused fetch changes nothing.
    static QCoro::Task<void> pull();
    static QCoro::Task<void> pull(Owners owners);

    /// The pushes: each returns at once and sends one PUT. The tile layout store's sender is
    /// installed by the first pull, the lock policy store's at the host lock's start, and the
    /// tunnel controller calls pushDeviceState after it stored a new intent.
    static void pushTileLayout(const std::string& layout, std::int64_t stamp);
    /// Logs "kovra lock: account policy push HTTP <status> (stamp <stamp>)" (-1: no answer).
    static void pushLockPolicy(const std::string& json, std::int64_t stamp);
    /// Sends this device's "anywhereIntent" and "anywhereIntentUpdatedAt".
    static void pushDeviceState();
    /// The person picked a colour scheme: its stamp (now) is stored first, signed in or not, then
    /// {"theme", "updatedAt"} is sent.
    static void pushTheme(const std::string& schemeId);
};

} // namespace kovra
