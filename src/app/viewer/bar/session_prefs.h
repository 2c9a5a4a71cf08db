// Small stores of the session lifecycle: full-screen preferences and who asked for a full-screen
// toggle, the marks of sessions the app opened by itself, and the recent sessions list.
#pragma once

#include "platform/defaults.h"

#include <QByteArray>
#include <QObject>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

/// Device ids whose sessions always open in full screen ("viewer_fullscreen_devices", sorted).
class FullScreenDevices : public QObject {
    Q_OBJECT
public:
    static FullScreenDevices& shared();
    explicit FullScreenDevices(platform::Defaults defaults, QObject* parent = nullptr);
    const std::set<std::string>& deviceIds() const { return deviceIds_; }
    bool contains(const std::string& id) const { return deviceIds_.count(id) > 0; }
    void toggle(const std::string& deviceId);

signals:
    void changed();

private:
    platform::Defaults defaults_;
    std::set<std::string> deviceIds_;
};

namespace FullScreenPreference {
/// "viewer_fullscreen_default" when stored, true when absent; read at every use.
bool alwaysForAll(const platform::Defaults& defaults = platform::Defaults::standard());
void setAlwaysForAll(bool on, const platform::Defaults& defaults = platform::Defaults::standard());
} // namespace FullScreenPreference

/// Sessions the app opened by itself, by device key; a mark counts once and for under 60 s. Safe
/// from any thread. Times are steady seconds.
class SessionOpenOrigin {
public:
    static SessionOpenOrigin& shared();
    void markAutomatic(const std::vector<std::string>& keys, double at);
    /// True when the key had a mark set 0 ≤ now − mark < 60 s before; the mark goes either way.
    bool takeAutomatic(const std::string& key, double now);
    void clear(const std::vector<std::string>& keys);
    static double steadyNow();

private:
    std::mutex lock_;
    std::map<std::string, double> marks_;
};

/// Process-wide marks of the devices the app opens by itself (keep-connected, an update's reopen,
/// auto-start): device key ("kovra-" left off) → the uptime it was marked at. A session that
/// joins such a device within a minute counts as opened by the app.
struct AutomaticOpens {
    static std::map<std::string, double>& marks();
    static void mark(const std::string& deviceId, double uptime);
    /// Marks each now, here and in the session origin marks.
    static void mark(const std::vector<std::string>& deviceIds);
};

struct RecentSession {
    std::string deviceId;
    std::string name;
    double at = 0; ///< seconds since 1970
    bool operator==(const RecentSession&) const = default;
    /// The device id, else name + "-" + the seconds of `at`.
    std::string id() const;
};

/// The sessions opened last, newest first, at most 12, one per device id (entries without one are
/// never merged), stored as JSON under "ruvozozud_recents_v1" with "at" counted from 2001.
class RecentSessions : public QObject {
    Q_OBJECT
public:
    static constexpr double kReferenceOffset = 978307200; ///< 2001-01-01 in seconds since 1970
    static RecentSessions& shared();
    RecentSessions(
        platform::Defaults defaults, std::function<double()> wallNow = {}, QObject* parent = nullptr);
    const std::vector<RecentSession>& items() const { return items_; }
    void record(const std::string& deviceId, const std::string& name);
    /// Empties the list and removes its stored key ("Clear recents").
    void clear();

    static QByteArray encode(const std::vector<RecentSession>& items);
    /// None when the data is not a list of entries.
    static std::optional<std::vector<RecentSession>> decode(const QByteArray& data);

signals:
    void changed();

private:
    platform::Defaults defaults_;
    std::function<double()> wallNow_;
    std::vector<RecentSession> items_;
};

} // namespace kovra
