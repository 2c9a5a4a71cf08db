// The command and tunnel requests as viewers send them, decoded strictly: "t" must be a string
// and every other key, when present (and not null), must have its type, else the packet is not
// one of ours.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct ExecMsg {
    std::string t;
    std::optional<std::string> id;
    std::optional<std::vector<std::string>> cmd;
    std::optional<std::string> cwd;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<int64_t> timeoutMs;
    std::optional<bool> pty;

    /// None when the bytes are not UTF-8 JSON of this shape.
    static std::optional<ExecMsg> decode(const QByteArray& packet);
};

struct TunnelMsg {
    std::string t;
    std::optional<std::string> id;
    std::optional<int64_t> port;
    std::optional<std::string> host;
    std::optional<int64_t> seq;
    std::optional<std::string> data;
    std::optional<int64_t> ack;
    std::optional<std::string> reason;

    static std::optional<TunnelMsg> decode(const QByteArray& packet);
};

/// A fresh identifier in canonical upper-case UUID text, for requests that carry none.
std::string newRequestId();

} // namespace kovra
