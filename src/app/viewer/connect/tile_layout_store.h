// How the person arranges the dashboard of device tiles: sizes, pins, slots, last opens, format and
// the automatic sizing, kept under "kovra.tiles." settings keys. The sizing part travels to the
// person's other computers through the account's preference document.
#pragma once

#include "app/account/prefs_document.h"
#include "app/viewer/support/viewer_clock.h"
#include "platform/defaults.h"

#include <QObject>
#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

enum class TileSize { mini, small, medium, large };
enum class TileFormat { grid, lanes, list };

/// "mini", "small", "medium", "large".
std::string tileSizeName(TileSize size);
/// The size a raw value names, or none.
std::optional<TileSize> tileSizeNamed(const std::string& text);
/// Every size in menu order.
inline constexpr TileSize kAllTileSizes[]
    = { TileSize::mini, TileSize::small, TileSize::medium, TileSize::large };
/// The sizes a combined tile offers (never mini).
inline constexpr TileSize kCombinedTileSizes[] = { TileSize::small, TileSize::medium, TileSize::large };
std::string tileFormatName(TileFormat format);

/// A slot of the dashboard grid: a tile id, or none for an empty slot.
using SlotList = std::vector<std::optional<std::string>>;

/// Whether a tile id names a combined tile.
bool isComboTileId(const std::string& id);

/// The store. Main thread only; every change is written to the settings at once.
class TileLayoutStore : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kFormat = "kovra.tiles.format";
    static constexpr const char* kSizes = "kovra.tiles.sizes";
    static constexpr const char* kPinned = "kovra.tiles.pinned";
    static constexpr const char* kOrder = "kovra.tiles.order";
    static constexpr const char* kUsed = "kovra.tiles.lastUsed";
    static constexpr const char* kSlots = "kovra.tiles.slots";
    static constexpr const char* kPending = "kovra.tiles.pendingUsed";
    static constexpr const char* kAuto = "kovra.tiles.autoSize";
    static constexpr const char* kFallback = "kovra.tiles.fallback";
    static constexpr const char* kStamp = "kovra.tiles.sizesUpdatedAt";
    static constexpr const char* kBaseline = "kovra.tiles.syncBaseline";

    /// Uploads a payload with its stamp (installed by the preference sync).
    using Sender = std::function<void(const std::string& payload, std::int64_t stamp)>;
    /// Writes one diagnostics line (installed by the preference sync).
    using Note = std::function<void(const std::string& line)>;

    /// The app's store over the standard settings.
    static TileLayoutStore& shared();
    /// Reads every field from `defaults` once.
    explicit TileLayoutStore(
        platform::Defaults defaults, const viewer::Clock& clock = viewer::Clock::system());

    static Sender sender;
    static Note note;

    // Fields; writers set one and then call the matching operation (see persist, sizesChanged).
    std::map<std::string, TileSize> sizes;
    std::set<std::string> pinned;
    std::vector<std::string> order;
    SlotList slotList;
    std::map<std::string, double> lastUsed;
    std::map<std::string, double> pendingUsed;
    TileFormat format = TileFormat::grid;
    bool autoSize = true;
    TileSize fallback = TileSize::small;
    std::string lastSent;

    /// Writes the nine fields and tells the watchers.
    void persist();
    /// persist(), then advances the sync stamp and, after the first account merge, sends.
    void sizesChanged();
    /// Folds the opens of the last dashboard session into lastUsed.
    void beginSession();
    /// Stamps a tile opened from the dashboard (pendingUsed, now) and persists.
    void noteOpened(const std::string& id);

    /// The effective size of a tile at a position among the shown tiles.
    TileSize size(const std::string& id, int position) const;
    void cycleSize(const std::string& id, int position);
    void togglePin(const std::string& id);
    void resetArrangement();

    /// Items in dashboard order: pinned first, then the stored order, then the most recently used.
    template <typename T, typename IdOf, typename LastSeenOf>
    std::vector<T> arrange(const std::vector<T>& items, IdOf idOf, LastSeenOf lastSeenOf) const
    {
        std::vector<std::size_t> index(items.size());
        for (std::size_t i = 0; i < index.size(); ++i)
            index[i] = i;
        std::sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) {
            return comesFirst(
                idOf(items[a]), lastSeenOf(items[a]), a, idOf(items[b]), lastSeenOf(items[b]), b);
        });
        std::vector<T> out;
        out.reserve(items.size());
        for (std::size_t i : index)
            out.push_back(items[i]);
        return out;
    }

    std::string payload() const;
    bool hasOwnChoices() const;
    void send(std::int64_t stamp);
    /// Merges the account's layout text and its stamp (0 when absent).
    void applyFromSync(const std::string& text, std::int64_t remoteUpdatedAt);
    /// applyFromSync() with the preference document's "tileLayout" (empty when absent or not a
    /// text) and "tileLayoutUpdatedAt" (documentStamp).
    void applyFromSyncDocument(const nlohmann::json& document);
    /// A document's stamp: whole numbers clamped into 64 bits, fractions truncated, anything else
    /// (absent, non-finite, not a number) 0.
    static std::int64_t documentStamp(const nlohmann::json& document, const char* key)
    {
        return TileStamp::fromDocument(document, key);
    }

    std::int64_t stamp() const;
    bool baseline() const;

    static bool travels(const std::string& id);
    static std::string syncPayload(
        const std::map<std::string, TileSize>& sizes, TileSize fallback, bool autoSize);
    static std::map<std::string, TileSize> merged(
        const std::map<std::string, TileSize>& local, const std::map<std::string, std::string>& remote);

signals:
    void changed();

private:
    bool comesFirst(const std::string& a, double seenA, std::size_t posA, const std::string& b, double seenB,
        std::size_t posB) const;
    std::int64_t nowMs() const;
    double nowSeconds() const;
    void writeNote(const std::string& line) const;

    platform::Defaults defaults_;
    const viewer::Clock& clock_;
};

} // namespace kovra
