// A usbmuxd for tests on a Unix socket of the caller's choosing: scripted devices with their
// lockdown values and pair records, arrival, departure and pairing events for subscribers, a
// daemon that can stop and start again, and raw bytes in place of any reply or event (hostile
// input). Thread-safe; one thread per connection.
#pragma once

#include <QByteArray>
#include <QVariantMap>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kovra::standins {

struct FakeUsbDevice {
    std::int64_t id = 0;
    std::string serial;
    std::string connectionType = "USB"; ///< empty: the key is left out
    QVariantMap lockdownValues; ///< the "Value" of GetValue
    bool paired = false;
    /// Lockdown reads the request and never answers.
    bool lockdownSilent = false;
};

class FakeUsbmuxd {
public:
    explicit FakeUsbmuxd(std::string socketPath);
    ~FakeUsbmuxd();
    FakeUsbmuxd(const FakeUsbmuxd&) = delete;
    FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

    /// Listens on the path (replacing a stale socket file); false when it cannot.
    bool start();
    /// Closes every connection and removes the socket file: the daemon went away.
    void stop();
    const std::string& path() const { return path_; }

    /// Adds a device; subscribers get "Attached" unless `announce` is false.
    void attach(FakeUsbDevice device, bool announce = true);
    /// Removes it; subscribers get "Detached".
    void detach(std::int64_t id);
    /// Gives it a pair record; subscribers get "Paired".
    void pair(std::int64_t id);
    /// Extra raw entries appended to every "DeviceList".
    void setExtraListEntries(QVariantList entries);
    /// The next reply (to any request) is these bytes instead.
    void queueRawReply(QByteArray bytes);
    /// The lockdown answer is these bytes instead (length prefix included).
    void setLockdownRaw(std::optional<QByteArray> bytes);
    /// "Number" in the reply to Listen.
    void setListenNumber(std::int64_t number);
    /// Sends bytes as they are to every subscriber.
    void sendRawEvent(const QByteArray& bytes);
    /// Sends a dictionary as an event to every subscriber.
    void sendEvent(const QVariantMap& event);

    int subscribers() const;
    /// Every request dictionary received, in order.
    std::vector<QVariantMap> requests() const;

    /// A whole message: 16-byte header and a property list (XML or binary).
    static QByteArray message(const QVariantMap& body, std::uint32_t tag, bool binary = false);

private:
    void acceptLoop(int listenFd);
    void serve(int fd);
    bool reply(int fd, const QVariantMap& body, std::uint32_t tag);
    void serveLockdown(int fd, const FakeUsbDevice& device);
    QVariantMap properties(const FakeUsbDevice& device) const;

    std::string path_;
    mutable std::mutex lock_;
    int listenFd_ = -1;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::vector<int> connections_;
    std::vector<int> subscribers_;
    std::map<std::int64_t, FakeUsbDevice> devices_;
    QVariantList extraEntries_;
    std::vector<QByteArray> rawReplies_;
    std::optional<QByteArray> lockdownRaw_;
    std::int64_t listenNumber_ = 0;
    std::vector<QVariantMap> requests_;
};

} // namespace kovra::standins
