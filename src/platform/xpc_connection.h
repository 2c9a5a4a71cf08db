// Calls between our processes over a Unix-domain socket: one JSON request and one JSON reply per
// connection, each written as one line. The listener tells its handler who the peer is
// (SO_PEERCRED, its groups, the process held by a pidfd, all as the kernel recorded them at the
// connect), so a service can refuse callers it does not know; every request on a connection is
// taken as that peer's. The order on a connection: the listener checks the peer, then writes the ready line
// {"ready":true}; only then does the client write its request. A listener with a peer check
// refuses a request written before the ready line or by any process but the checked one (each
// read carries its writer's credentials, SCM_CREDENTIALS: a second line only, which a writer that
// may name other pids, one of a user and pid namespace of its own, gets past; the service's check
// refuses such peers), and checks the peer again before the request is served. A request not begun
// within 5 s of the ready line, nor whole within 30 s, longer than 64 KiB or no JSON object is
// answered {"ok":false,"text":why} and the connection closed.
#pragma once

#include "platform/xpc_admission_policy.h"

#include <QJsonObject>
#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class QLocalServer;

namespace kovra::platform {

/// What one call gave: the reply, or why there is none (`error` says it plainly).
struct XpcReply {
    std::optional<QJsonObject> message;
    std::string error;
};

/// One line as read from the socket (its line break and surrounding white space ignored): the JSON
/// object it holds, or none. The reader of every request and reply.
std::optional<QJsonObject> parseXpcLine(const QByteArray& line);

/// The client end: every call connects afresh, so a restarted service is simply reached again.
class XpcConnection {
public:
    explicit XpcConnection(std::string socketPath);
    const std::string& socketPath() const { return path_; }

    /// Sends `request`; `done` runs once on `context`'s thread with the reply or the error, never
    /// inside this call and not at all once `context` is gone. No time limit of its own: a caller
    /// that must not wait for ever keeps one (and drops the call by dropping `context`).
    void call(const QJsonObject& request, QObject* context, std::function<void(XpcReply)> done) const;

private:
    std::string path_;
};

class PeerProcess;

/// The peer of one connection, as the kernel recorded it at the connect.
struct XpcPeer {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups; ///< its supplementary groups (SO_PEERGROUPS)
    /// The connecting process, held from the accept on; null when it was already gone.
    std::shared_ptr<const PeerProcess> process;
    std::string executable; ///< the file it ran at the accept, empty when it cannot be read
    /// The inode of the peer's end of the connection (the kernel's socket diagnostics); 0 when
    /// it cannot be told. A service compares it with what the peer holds (its standard streams).
    std::uint64_t endpoint = 0;
};

/// The service end. Main thread (the thread it was made on).
class XpcListener : public QObject {
    Q_OBJECT
public:
    /// `respond` may be called later (once); a service that never calls it leaves the caller waiting.
    using Handler = std::function<void(const QJsonObject& request, const XpcPeer& peer,
        std::function<void(const QJsonObject& reply)> respond)>;

    explicit XpcListener(Handler handler, QObject* parent = nullptr);
    ~XpcListener() override;

    /// Listens at `path` (an old socket file there is replaced), the socket file given `mode`.
    /// An error text when it cannot.
    std::optional<std::string> listen(const std::string& path, mode_t mode = 0600);
    /// Serves on a listening socket made by someone else (systemd's socket activation); this
    /// listener owns it from now on. An error text when it cannot.
    std::optional<std::string> adopt(int listeningDescriptor);
    /// Why a peer may not be served; empty when it may.
    using PeerCheck = std::function<std::string(const XpcPeer&)>;
    /// Run on each connection before the ready line and again before its request is served; a
    /// peer it refuses is closed without a reply.
    void setPeerCheck(PeerCheck check) { peerCheck_ = std::move(check); }
    /// Caps on the connections open at once (none unless set); one over them is answered
    /// {"ok":false,"text":why} in place of the ready line and closed.
    void setLimits(XpcLimits limits) { limits_ = limits; }
    /// Told of every connection refused or turned away, and why.
    void setRefusalReport(std::function<void(const XpcPeer&, const std::string&)> report)
    {
        refusalReport_ = std::move(report);
    }

    /// The one listening socket systemd handed this process (LISTEN_PID is ours, LISTEN_FDS 1:
    /// descriptor 3), made close-on-exec; absent when it handed none. Clears the variables so
    /// children do not take it for theirs.
    static std::optional<int> systemdSocket();

private:
    class Served;
    void start();
    void accept(int descriptor);
    void refuse(const XpcPeer& peer, const std::string& why);

    Handler handler_;
    PeerCheck peerCheck_;
    std::function<void(const XpcPeer&, const std::string&)> refusalReport_;
    XpcLimits limits_;
    /// Connections open now, by their peer's uid (shared with them: they may outlive the listener).
    std::shared_ptr<std::map<uid_t, std::size_t>> open_ = std::make_shared<std::map<uid_t, std::size_t>>();
    QLocalServer* server_ = nullptr;
};

} // namespace kovra::platform
