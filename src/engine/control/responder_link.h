// What a control responder needs of its leg: the leg log, a direct send into the leg's room with
// the data channel's negotiated size limit, and the leg's control outbox.
#pragma once

#include <QByteArray>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlane {
class Room;
}

namespace kovra {

struct ResponderLink {
    std::string legName;
    /// The engine log line (the leg prefix is added by plog).
    std::function<void(const std::string&)> log;
    /// Publishes one reliable packet on topic "control" to `to` (empty: every participant) and
    /// answers whether it went out.
    std::function<QCoro::Task<bool>(QByteArray bytes, std::vector<std::string> to)> publish;
    /// The data channel's negotiated largest message, in bytes (0: unknown, no check).
    std::function<std::uint64_t()> maxMessageSize;
    /// The leg's control outbox: in order, reliable, to the leg's viewers.
    std::function<void(const nlohmann::json&)> enqueueControl;

    /// Bytes kept for the packet's envelope (kind, sender, topic, sequence) besides its payload.
    static constexpr std::size_t envelopeReserve = 512;

    /// "[<leg>] <text>" into the log.
    void plog(const std::string& text) const;
    /// The largest JSON payload that fits one packet addressed to `to`; SIZE_MAX when unknown.
    std::size_t payloadLimit(const std::vector<std::string>& to = {}) const;
    /// The compact JSON of `message`; nullopt when it cannot be written (invalid UTF-8).
    static std::optional<std::string> encode(const nlohmann::json& message);
    /// Encodes and publishes when it fits; false when it could not be encoded, is too large or
    /// the send failed.
    QCoro::Task<bool> send(nlohmann::json message, std::vector<std::string> to = {}) const;
    /// The refusal {"t":"refused","verb","reason","message"[,"to"]} through the outbox.
    void refuse(const std::string& asker, const std::string& verb, const std::string& reason,
        const std::string& message) const;
};

/// The link of a client room: publishes through its local participant and reads the limit of its
/// publisher data channel. The room is held weakly; sends after it is gone fail.
ResponderLink roomResponderLink(const std::shared_ptr<parlane::Room>& room, std::string legName,
    std::function<void(const nlohmann::json&)> outbox = {});

} // namespace kovra
