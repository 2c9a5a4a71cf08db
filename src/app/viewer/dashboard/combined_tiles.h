// Combined tiles: one dashboard tile standing for several devices, opened together (a window
// each). Kept on this computer only, under "kovra.combinedTiles" as a JSON array.
#pragma once

#include "platform/defaults.h"

#include <QObject>

#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct CombinedTile {
    std::string id; ///< "combo-" and eight lowercase hexadecimal digits
    std::optional<std::string> name;
    std::vector<std::string> memberIds; ///< at least two distinct device ids
    bool operator==(const CombinedTile&) const = default;
};

/// Main thread only; every change is written at once.
class CombinedTiles : public QObject {
    Q_OBJECT
public:
    static constexpr const char* key = "kovra.combinedTiles";
    static constexpr const char* migratedKey = "kovra.combinedTiles.migratedAutoPair";

    static CombinedTiles& shared();
    /// Reads the stored list (empty when absent or unreadable).
    explicit CombinedTiles(platform::Defaults defaults);

    const std::vector<CombinedTile>& tiles() const { return tiles_; }
    std::optional<CombinedTile> tile(const std::string& id) const;
    /// A new tile of the distinct ids (first place kept), or none with fewer than two.
    std::optional<CombinedTile> add(
        const std::vector<std::string>& memberIds, const std::optional<std::string>& name);
    /// Sets the trimmed name; blank or none clears it.
    void rename(const std::string& id, const std::optional<std::string>& name);
    /// A new unnamed tile with one member more; the original stays.
    std::optional<CombinedTile> copyAdding(const std::string& id, const std::string& member);
    /// A new unnamed tile without the member; the original stays.
    std::optional<CombinedTile> copyRemoving(const std::string& id, const std::string& member);
    void remove(const std::string& id);
    /// Turns the automatic pair of earlier versions into a combined tile, once per settings file.
    void migrateAutoPairIfNeeded(
        const std::optional<std::string>& macId, const std::optional<std::string>& pcId);
    void persist();

signals:
    void changed();

private:
    platform::Defaults defaults_;
    std::vector<CombinedTile> tiles_;
};

} // namespace kovra
