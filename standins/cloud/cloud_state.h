// What the cloud stand-in remembers between runs: registered devices (proved by their install key),
// grants, account tokens, nudges held until the host reports them, and wakes held for a room.
#pragma once

#include <QTimer>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::cloud {

class StateFileWriter;

/// What the state holds of wakes asked for while a room's wake line was down: only registered
/// rooms, short names, recent asks and a bounded number of rooms (the stalest goes first).
struct HeldWakeLimits {
    size_t rooms = 256;
    size_t roomNameBytes = 128;
    std::chrono::milliseconds age { std::chrono::minutes(5) };
};

/// What the state holds of what holders of the public bearer send: device texts cut short, a
/// bounded number of devices, and a bounded number of grants per room.
struct DeviceLimits {
    size_t nameBytes = 128; ///< names, platforms and labels are cut to this many bytes
    size_t devicesHeld = 4096; ///< new devices are refused beyond this
    size_t grantsPerRoom = 256; ///< new grants for one room are refused beyond this
};

struct DeviceRecord {
    std::string deviceId;
    std::string installKey;
    std::string name;
    std::string platform;
    std::string label;
    std::string pairing; // the host's pairing id, named by its LAN hints
    bool accountPairing = true; // the host's owner lets the account's viewers pair without a scan
    std::vector<std::string> lanIps;
    int lanPort = 0;
    int64_t lastSeen = 0; // Unix seconds
};

struct NudgeRecord {
    std::string id;
    std::string deviceId;
    std::string action;
    std::string by;
    std::string state = "queued"; // queued → delivered → done
    bool ok = false;
    std::string note;
};

/// The state and its file. A file that is missing or unreadable starts an empty state. Changes
/// are written shortly after they happen, coalesced, by a worker thread (owner-only, atomically);
/// the last ones are written when the state goes.
class CloudState {
public:
    explicit CloudState(
        std::string path = {}, HeldWakeLimits wakeLimits = {}, DeviceLimits deviceLimits = {});
    ~CloudState();
    CloudState(const CloudState&) = delete;
    CloudState& operator=(const CloudState&) = delete;

    /// The room of a device: "kovra-" + device id.
    static std::string roomOf(const std::string& deviceId) { return "kovra-" + deviceId; }

    /// Registers or refreshes a device (its texts cut to the limit). A known device must show its
    /// install key, and a new one needs room: false otherwise.
    bool registerDevice(const DeviceRecord& record);
    /// Whether a device not yet known would be refused for want of room.
    bool full() const { return devices_.size() >= deviceLimits_.devicesHeld; }
    const DeviceRecord* device(const std::string& deviceId) const;
    /// The device whose room is `room`.
    const DeviceRecord* deviceForRoom(const std::string& room) const;
    const DeviceRecord* deviceForPairing(const std::string& pairing) const;
    /// Whether `installKey` is the one registered for the device or room (compared in constant time).
    bool provesDevice(const std::string& deviceId, const std::string& installKey) const;
    bool provesRoom(const std::string& room, const std::string& installKey) const;
    /// The host's LAN addresses; a hint is also word from the host, so `heardAt` becomes its lastSeen.
    void setLanHint(const std::string& deviceId, std::vector<std::string> ips, int port, int64_t heardAt);
    /// The account-wide label of a device; false for an unknown device.
    bool setLabel(const std::string& deviceId, const std::string& label);
    /// Every registered device, by id.
    const std::map<std::string, DeviceRecord>& devices() const { return devices_; }

    /// Grants: the SHA-256 (lower-case hex) of a grant string names the room it opens, and the
    /// name of the viewer it was made for (empty: none known; cut to `nameBytes`). False (not
    /// kept) when the room holds as many grants as the limit allows.
    bool addGrant(const std::string& grant, const std::string& room, const std::string& viewerName = {});
    size_t grantsFor(const std::string& room) const;
    bool grantHashOpens(const std::string& grantHash, const std::string& room) const;
    /// The viewer's name the grant was made with; empty when none is known.
    std::string grantViewerName(const std::string& grantHash) const;
    /// Revokes a grant (the host or the person took it back).
    void removeGrant(const std::string& grant);
    /// The room a grant hash opens, or none.
    std::optional<std::string> roomOfGrantHash(const std::string& grantHash) const;

    void addAccountToken(const std::string& token);
    bool knowsAccountToken(const std::string& token) const;

    /// A new nudge for a device; its id.
    std::string addNudge(const std::string& deviceId, const std::string& action, const std::string& by);
    /// The nudges not yet reported for the device, marked delivered.
    std::vector<NudgeRecord> takeNudges(const std::string& deviceId);
    /// Records the host's report; false when the nudge is unknown or belongs to another device.
    bool reportNudge(const std::string& deviceId, const std::string& id, bool ok, const std::string& note);
    const NudgeRecord* nudge(const std::string& id) const;
    /// Every nudge queued for a device so far, oldest first (for tests and the log).
    std::vector<NudgeRecord> nudgesFor(const std::string& deviceId) const;

    /// Keeps a wake asked for a room while no wake line was open, replayed on the next line; false
    /// when the limits say it is not worth holding.
    bool holdWake(const std::string& room);
    /// The wakes held for a room (none once they are older than the limit), forgotten.
    int takeHeldWakes(const std::string& room);
    /// Rooms with a held wake.
    size_t heldWakeRooms() const { return heldWakes_.size(); }

    /// Room drops asked by hosts (room → identities), for tests and the log.
    void noteDrop(const std::string& room, const std::string& identity);
    std::vector<std::string> drops(const std::string& room) const;

    /// Writes the changes made so far and waits until they are on disk.
    void flush();
    /// State files written so far.
    int64_t fileWrites() const;

private:
    struct HeldWake {
        int count = 0;
        int64_t at = 0; // Unix milliseconds of the latest ask
    };

    void load();
    /// Drops held wakes past the limits (stale, overlong, unregistered, surplus).
    void trimHeldWakes(int64_t nowMs);
    /// Marks the state changed; the file is written once the current burst of changes is over.
    void save();
    void writeNow();

    std::string path_;
    HeldWakeLimits wakeLimits_;
    DeviceLimits deviceLimits_;
    std::map<std::string, DeviceRecord> devices_;
    std::map<std::string, std::string> grants_; // grant hash → room
    std::map<std::string, std::string> grantNames_; // grant hash → the viewer's name
    std::vector<std::string> accountTokens_;
    std::vector<NudgeRecord> nudges_;
    std::map<std::string, HeldWake> heldWakes_;
    std::map<std::string, std::vector<std::string>> drops_;
    std::unique_ptr<StateFileWriter> writer_;
    QTimer saveTimer_;
};

/// A fresh grant: 32 random bytes as base64url without padding.
std::string newGrantText();
/// SHA-256 of `text` as lower-case hex.
std::string sha256Hex(const std::string& text);
/// Equal byte strings, compared without an early exit on the first difference.
bool constantTimeEquals(const std::string& a, const std::string& b);

} // namespace kovra::cloud
