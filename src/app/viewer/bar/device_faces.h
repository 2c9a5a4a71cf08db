// The device picker's three modes (dashboard, simple, command), the stored choice, and the rules
// of the two small faces: which device the simple face puts forward and which devices the command
// face's typed text keeps. Main thread only.
#pragma once

#include "app/viewer/connect/viewer_device.h"
#include "platform/defaults.h"

#include <QObject>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

enum class KovraFacet { dashboard, simple, command };

namespace KovraFacets {
inline constexpr std::array<KovraFacet, 3> ordered
    = { KovraFacet::dashboard, KovraFacet::simple, KovraFacet::command };
std::string rawValue(KovraFacet facet);
/// Exactly the three raw texts (case counts).
std::optional<KovraFacet> fromRaw(const std::string& raw);
std::string title(KovraFacet facet);
std::string symbol(KovraFacet facet);
/// The pill's accessibility label: the title, + ", selected".
std::string accessibilityLabel(KovraFacet facet, bool selected);
} // namespace KovraFacets

/// The chosen mode, under "kovra_facet_v1"; written on every selection.
class FacetStore : public QObject {
    Q_OBJECT
public:
    static FacetStore& shared();
    explicit FacetStore(platform::Defaults defaults, QObject* parent = nullptr);
    KovraFacet selected() const { return selected_; }
    void select(KovraFacet facet);

signals:
    void changed();

private:
    platform::Defaults defaults_;
    KovraFacet selected_ = KovraFacet::dashboard;
};

namespace DeviceFaces {
using OnLAN = std::function<bool(const ViewerDevice&)>;
using Alias = std::function<std::optional<std::string>(const std::string& deviceId)>;

/// The nickname when there is a non-empty one, else the device's shown label.
std::string displayName(const ViewerDevice& device, const Alias& alias);
/// "windows" in any case.
bool isPC(const ViewerDevice& device);
/// The picked device while listed, else the first on the local network, else the first; none
/// without devices.
std::optional<std::size_t> primaryIndex(
    const std::vector<ViewerDevice>& devices, const std::optional<std::string>& pickedId, const OnLAN& onLAN);
/// The devices whose name or platform word ("windows pc" or "mac") holds the query (case
/// ignored), in roster order; all of them for an empty query.
std::vector<ViewerDevice> commandRows(
    const std::vector<ViewerDevice>& devices, const std::string& query, const Alias& alias);
/// The message where no row is left.
std::string emptyCommandMessage(const std::string& query);
/// The device Return opens: the first row, unless nothing is left or a session is being opened.
std::optional<ViewerDevice> commandSubmit(const std::vector<ViewerDevice>& rows, bool connecting);
} // namespace DeviceFaces

} // namespace kovra
