// Who is viewing this Mac: the leg roster's viewers as rows (kind, title, symbol, path, since),
// a one-line headline, and disconnecting one or all of them; plus the list view of the host panel.
#pragma once

#include <QObject>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QVBoxLayout;

namespace kovra {

class LegRoster;

/// One viewer of a leg as the roster reports it.
struct LegViewerInfo {
    std::string id;
    std::string name;
    std::string leg; // "lan", "rail", "relay", "cable"
};

struct ViewingDevice {
    std::string id;
    std::string title;
    std::string symbol;
    std::string path; // "Internet", "Home network" or "This computer"
    std::optional<std::chrono::system_clock::time_point> since;

    bool operator==(const ViewingDevice&) const = default;
    /// "", "just now", "<m> min" or "<h> hr".
    std::string duration(std::chrono::system_clock::time_point now) const;
    /// The kind of an identity: its title and symbol.
    static std::pair<std::string, std::string> kind(const std::string& identity);
    /// The path a viewer on `leg` came by; a host listening on loopback alone (`loopbackOnly`)
    /// is reached over its LAN leg from this computer only.
    static std::string pathOf(const std::string& leg, bool loopbackOnly);
};

class ViewingDevices : public QObject {
    Q_OBJECT
public:
    /// The roster's services: when it first saw an identity, and its drop (none when removed,
    /// else a word saying why not).
    struct Roster {
        std::function<std::optional<std::chrono::system_clock::time_point>(const std::string&)> firstSeen;
        std::function<QCoro::Task<std::optional<std::string>>(std::string identity)> drop;
    };

    /// `loopbackOnly`: the host listens on 127.0.0.1 alone (setting "host.loopbackOnly").
    explicit ViewingDevices(Roster roster, bool loopbackOnly = false);
    ~ViewingDevices() override;

    /// The process's list, fed by the engine's shared roster; made on the main thread at first use.
    static ViewingDevices& shared();
    /// A list fed by `roster` (which must outlive it): it becomes the roster's change callback and
    /// starts from the viewers the roster holds now. Main thread.
    static std::unique_ptr<ViewingDevices> fedBy(LegRoster& roster, bool loopbackOnly = false);

    /// The roster's change callback: safe from any thread; the rows land on this object's thread.
    void rosterChanged(const std::vector<LegViewerInfo>& viewers);

    const std::vector<ViewingDevice>& devices() const { return devices_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    std::string headline() const;

    void disconnect(const std::string& identity);
    void disconnectAll();

signals:
    void changed();

private:
    QCoro::Task<void> drop(std::string identity);

    struct Feed;

    Roster roster_;
    bool loopbackOnly_ = false;
    std::shared_ptr<Feed> feed_; // the roster's way in; cut when this list goes
    std::vector<ViewingDevice> devices_;
    std::optional<std::string> lastError_;
};

/// The "Viewing this Mac" section: one row per device with its Disconnect button, "Disconnect all"
/// from two devices on, the error text under the list. Hidden while nobody views.
class ViewingDevicesList : public QWidget {
    Q_OBJECT
public:
    explicit ViewingDevicesList(ViewingDevices& model, QWidget* parent = nullptr);
    void rebuild();

private:
    ViewingDevices& model_;
    QVBoxLayout* layout_;
};

} // namespace kovra
