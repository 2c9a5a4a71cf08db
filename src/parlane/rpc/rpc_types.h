// What both sides of participant calls share: the call error with its built-in codes, what a
// method handler receives, the size limits and the attribute names of the stream form.
#pragma once

#include "parlane/types/participant_types.h"
#include "zadivur_models.pb.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace parlane {

/// A call's failure: a built-in code or one chosen by a method handler.
class RpcError : public std::exception {
public:
    enum class BuiltIn {
        applicationError, // 1500
        connectionTimeout, // 1501
        responseTimeout, // 1502
        recipientDisconnected, // 1503
        responsePayloadTooLarge, // 1504
        sendFailed, // 1505
        unsupportedMethod, // 1400
        recipientNotFound, // 1401
        requestPayloadTooLarge, // 1402
        unsupportedServer, // 1403
        unsupportedVersion, // 1404
    };
    static std::int64_t codeOf(BuiltIn error);
    static const char* messageOf(BuiltIn error);

    RpcError(std::int64_t code, std::string message, std::string data = {});
    explicit RpcError(BuiltIn error);
    /// The built-in code with another message (empty data).
    RpcError(BuiltIn error, std::string message);

    std::int64_t code() const { return m_code; }
    const std::string& message() const { return m_message; }
    const std::string& data() const { return m_data; }
    const char* what() const noexcept override { return m_text.c_str(); }

    /// From the wire: message cut to 256 bytes and data to 15360, never inside a character.
    static RpcError fromProto(const zadivur::RpcError& wire);
    /// Requires fitsWire(); callers check it first.
    zadivur::RpcError toProto() const;
    /// Whether the code can travel (0 ... 4294967295).
    bool fitsWire() const { return m_code >= 0 && m_code <= 0xFFFFFFFFll; }

private:
    std::int64_t m_code;
    std::string m_message;
    std::string m_data;
    std::string m_text;
};

/// What a method handler receives; `responseTimeout` in seconds.
struct RpcInvocationData {
    std::string requestId;
    ParticipantIdentity callerIdentity;
    std::string payload;
    double responseTimeout = 0;
};

namespace rpc {
constexpr std::size_t kMaxPacketPayloadBytes = 15360;
constexpr std::size_t kMaxMessageBytes = 256;
constexpr std::size_t kMaxDataBytes = 15360;
/// Largest request or response read from a stream; past it the stream counts as unreadable.
constexpr std::size_t kMaxStreamPayloadBytes = 8 * 1024 * 1024;
constexpr const char* kRequestTopic = "pl.rpc_request";
constexpr const char* kResponseTopic = "pl.rpc_response";
constexpr const char* kAttrRequestId = "pl.rpc_request_id";
constexpr const char* kAttrMethod = "pl.rpc_request_method";
constexpr const char* kAttrTimeout = "pl.rpc_request_response_timeout_ms";
constexpr const char* kAttrVersion = "pl.rpc_request_version";

/// The longest prefix of whole characters (grapheme clusters) of at most `maxBytes` UTF-8 bytes.
std::string cutToBytes(const std::string& text, std::size_t maxBytes);
/// Compares version texts with runs of digits by numeric value: <0, 0, >0.
int compareVersions(const std::string& a, const std::string& b);
/// A decimal unsigned 32-bit number, or none.
std::optional<std::uint32_t> parseUInt32(const std::string& text);
} // namespace rpc

} // namespace parlane
