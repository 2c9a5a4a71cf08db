// The agent interface's HTTP/1.1 on loopback, as bytes: telling an agent request from a hook
// post, where a request ends, its parse, the reply bytes, admission by the person's switch and the
// launch's token. Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

/// One parsed agent request. Header names lower-cased; a later header replaces an earlier one.
struct AgentRequest {
    std::string method;
    std::string path; ///< the target up to its first "?"
    std::map<std::string, std::string> headers;
    std::string body; ///< every byte after the blank line
    bool operator==(const AgentRequest&) const = default;
};

/// Told once what became of a reply: true when its bytes went whole to a connection whose peer
/// was still there to read them, false when they could not go.
using ReplyDelivered = std::function<void(bool written)>;

/// One reply: a status and a JSON object ("ok" always, "reason" on refusals).
struct AgentResponse {
    int status = 200;
    nlohmann::json json = nlohmann::json::object();
    /// Where a verb must know whether its reply reached the agent (screen control withdraws a
    /// lease the agent never heard of); empty for most. Not part of the bytes.
    ReplyDelivered delivered;

    /// 200 with {"ok": true} merged with `json` ("ok" keeps its value).
    static AgentResponse ok(nlohmann::json json = nlohmann::json::object());
    /// `status` with {"ok": false, "reason": reason} merged with `extra`.
    static AgentResponse fail(
        int status, const std::string& reason, nlohmann::json extra = nlohmann::json::object());
    /// The object serialised compactly with sorted keys; "{}" when it cannot be.
    std::string data() const;
};

namespace AgentHttp {

/// The largest request a connection may buffer.
inline constexpr std::size_t kMaxRequestBytes = 1'000'000;

/// Whether the first bytes (at most 64, valid UTF-8) begin "GET /agent/v1/" or "POST /agent/v1/".
bool claims(std::string_view data);
/// The whole request's length once its header block is in (the last Content-Length counts);
/// none while the block is incomplete. A length that cannot be represented, or that passes
/// `kMaxRequestBytes`, gives `SIZE_MAX`: the request can never complete.
std::optional<std::size_t> expectedLength(std::string_view data);
/// Why a complete header block's Content-Length cannot frame the request (a value that is not
/// plain decimal digits, such as "-1" or "1e99", or two lengths that differ): the 400 to answer
/// before closing. None while the block is incomplete or when the lengths frame it.
std::optional<std::string> lengthFault(std::string_view data);
/// The request, or none when there is no blank line or the request line has fewer than two words.
std::optional<AgentRequest> parse(std::string_view data);
/// The reason phrase of a status ("Error" for one without its own).
std::string phrase(int status);
/// The complete reply: status line, JSON content type, length, "Connection: close", the body.
std::string httpBytes(const AgentResponse& response);
/// The hook reply: 200 {"ok":true} or 400 {"ok":false}.
std::string hookReply(bool accepted);
/// Equal texts, compared over the whole length without an early exit.
bool constantTimeEqual(std::string_view a, std::string_view b);
/// Admission: none to go on, else the refusal (token missing or wrong: 401, then switch off: 403).
/// The token comes first, so only a caller holding it learns where the switch file is. The paths
/// name the token file and the switch file in the reasons.
std::optional<AgentResponse> admit(const AgentRequest& request, bool enabled, const std::string& token,
    const std::string& switchPath, const std::string& tokenPath);

} // namespace AgentHttp

} // namespace kovra
