// Where a client's connection details come from: the request options sent to a token server, its
// answer, the two source interfaces and the literal source.
#pragma once

#include "parlane/core/room_options.h"
#include "parlane/support/completion_form.h"

#include <QUrl>
#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace parlane {

/// The JSON body a configurable source posts; absent fields are left out, "room_config" is always there.
struct TokenSourceRequest {
    std::optional<std::string> roomName;
    std::optional<std::string> participantName;
    std::optional<std::string> participantIdentity;
    std::optional<std::string> participantMetadata;
    std::optional<std::map<std::string, std::string>> participantAttributes;
    std::optional<RoomConfiguration> roomConfiguration;

    nlohmann::json toJson() const;
};

/// What to ask a token server for; every field optional, equal when all eight are.
struct TokenRequestOptions {
    std::optional<std::string> roomName;
    std::optional<std::string> participantName;
    std::optional<std::string> participantIdentity;
    std::optional<std::string> participantMetadata;
    std::optional<std::map<std::string, std::string>> participantAttributes;
    std::optional<std::string> agentName;
    std::optional<std::string> agentMetadata;
    std::optional<std::string> agentDeployment;

    bool operator==(const TokenRequestOptions&) const = default;
    /// One agent dispatch when any agent field is set; the room configuration is always present.
    TokenSourceRequest toRequest() const;
};

struct TokenSourceResponse {
    QUrl serverURL;
    std::string participantToken;
    std::optional<std::string> participantName;
    std::optional<std::string> roomName;

    bool operator==(const TokenSourceResponse&) const = default;
    /// "server_url" and "participant_token" required (the URL must parse), the names when present
    /// and not null, other keys ignored; throws DecodingError otherwise.
    static TokenSourceResponse fromJson(const nlohmann::json& json);
    /// Whether the token's room configuration names at least one agent; false for an unreadable token.
    bool dispatchesAgent() const;
    /// Not before "nbf", and valid for more than `tolerance` from `now`; false for an unreadable token.
    bool hasValidToken(std::chrono::duration<double> tolerance,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

/// A source that takes no input. Implementations are safe to share between tasks.
class TokenSourceFixed {
public:
    virtual ~TokenSourceFixed() = default;
    virtual QCoro::Task<TokenSourceResponse> fetch() = 0;
    /// The callback form: starts fetch() on a task of its own and returns at once; the completion
    /// runs once with the answer or the error. The source must outlive the call.
    void fetch(CompletionHandler<TokenSourceResponse> completion);
};

/// A source that sends request options. Implementations are safe to share between tasks.
class TokenSourceConfigurable {
public:
    virtual ~TokenSourceConfigurable() = default;
    virtual QCoro::Task<TokenSourceResponse> fetch(TokenRequestOptions options) = 0;
    /// The callback form of fetch(options), as TokenSourceFixed's.
    void fetch(TokenRequestOptions options, CompletionHandler<TokenSourceResponse> completion);
};

/// Hands back the details given to it; never fails.
class LiteralTokenSource final : public TokenSourceFixed {
public:
    LiteralTokenSource(QUrl serverURL, std::string participantToken,
        std::optional<std::string> participantName = std::nullopt,
        std::optional<std::string> roomName = std::nullopt);
    QCoro::Task<TokenSourceResponse> fetch() override;
    using TokenSourceFixed::fetch;

private:
    TokenSourceResponse m_response;
};

} // namespace parlane
