// The stand-in media server as a child process on a loopback port chosen at run time: an owner-only
// key file, tokens minted with its secret, the HTTP test control, and kill -9 / restart on the same
// port.
#pragma once

#include "platform/process_runner.h"

#include <QByteArray>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace kovra::test {

/// What signs an admin token for one room of a server.
struct AdminKey {
    std::string apiKey;
    std::string secret;
    std::string room;
};
struct AdminAnswer {
    int status = 0; ///< 0 when no answer came within 3 s
    std::string body;
};
/// POSTs `body` (JSON) to `path` of the server on loopback `port` with an admin token for
/// `key.room`: the test control or the room service of any server whose key the test knows.
AdminAnswer postAsAdmin(
    uint16_t port, const std::string& path, const AdminKey& key, const nlohmann::json& body);

class ZadivurServerChild {
public:
    /// Writes the key file and picks the port; starts nothing.
    ZadivurServerChild();
    /// Stops the child if it still runs.
    ~ZadivurServerChild();
    ZadivurServerChild(const ZadivurServerChild&) = delete;
    ZadivurServerChild& operator=(const ZadivurServerChild&) = delete;

    /// Starts (or starts again) on the same port and waits until it answers HTTP, at most
    /// `timeoutMs`. False when it exits or does not answer in time. Until it first answered, a
    /// child that exits at once is tried again (at most three times) on a newly picked port.
    bool start(int timeoutMs = 30000);
    /// SIGKILL, as a crash: no leave messages, sockets die with the process.
    void kill9();
    /// SIGTERM and wait (SIGKILL after 3 s).
    void stop();
    bool isRunning() const { return process_ && !process_->poll(); }

    uint16_t port() const { return port_; }
    std::string url() const;
    /// Before start(): the server also listens for TLS ("wss", as a relay does) on a port of its
    /// own, with a certificate it makes at start.
    void listenTls();
    /// The TLS listener's URL and the certificate clients trust it by (PEM; empty before start).
    std::string wssUrl() const;
    QByteArray tlsCertificate() const;
    const std::string& roomName() const { return room_; }
    /// A join token for `identity` that may publish, subscribe and send data, carrying `metadata`.
    std::string token(const std::string& identity, const std::string& metadata = {}) const;
    /// The child's process id (0 when it does not run), for freezing it with SIGSTOP.
    int64_t pid() const { return isRunning() ? process_->pid() : 0; }
    /// POSTs a test-control action for `identity` with an admin token; the HTTP status (0 when no
    /// answer came within 3 s).
    int control(const std::string& action, const std::string& identity);
    /// POSTs a whole test-control request (its "room" filled in), such as
    /// {"action":"impair","identity":…,"delay_ms":…,"loss_percent":…,"rate_kbps":…}.
    int control(nlohmann::json request);
    /// The key that signs admin requests for `room` on this server (its API key and secret are
    /// also what a token minter for this server is given).
    AdminKey adminKey(const std::string& room) const;
    /// Everything the child wrote so far (all runs).
    QByteArray output() const;

private:
    QTemporaryDir dir_;
    QString keyFile_;
    bool startOnce(int timeoutMs);
    void note(const std::string& line); ///< appended to the output

    uint16_t port_ = 0;
    uint16_t tlsPort_ = 0; ///< 0: no TLS listener
    bool everAnswered_ = false;
    std::string room_ = "desk";
    QString logFile_; ///< standard output and error of every run, appended
    mutable std::unique_ptr<platform::ChildProcess> process_;
};

} // namespace kovra::test
