// The signed-in account's overview at the account service ("/api/account?slices=apps,credits"):
// the maker's apps it holds, how many it owns, all access, store credit. Pure record and decoding.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra::account {

struct AccountOverview {
    struct App {
        std::string key;
        std::string name;
        std::optional<std::string> monogram;
        std::optional<std::string> how;
        bool operator==(const App&) const = default;
    };
    std::optional<std::vector<App>> apps;
    std::optional<int64_t> appsOwned;
    std::optional<bool> allAccess;
    std::optional<int64_t> balanceCents; ///< "credits": {"balance_cents"}
    bool operator==(const AccountOverview&) const = default;

    /// None when the body is not an object or an app lacks "key" or "name"; a missing or null
    /// field is none, unknown keys are ignored.
    static std::optional<AccountOverview> decode(const QByteArray& body);
};

enum class OverviewState { idle, loading, loaded, failed };

} // namespace kovra::account
