// The client package's one error type, its kinds, and the network-error classification.
#pragma once

#include "zadivur_models.pb.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace parlane {

/// Closed list of error kinds; the raw value is the error code.
enum class ParlaneErrorType : int {
    unknown = 0,
    cancelled = 100,
    timedOut = 101,
    failedToParseUrl = 102,
    failedToConvertData = 103,
    invalidState = 104,
    invalidParameter = 105,
    webRTC = 201,
    network = 202,
    validation = 203,
    serviceNotFound = 204,
    duplicateIdentity = 500,
    serverShutdown = 501,
    participantRemoved = 502,
    roomDeleted = 503,
    stateMismatch = 504,
    joinFailure = 505,
    insufficientPermissions = 506,
    serverPingTimedOut = 601,
    deviceNotFound = 701,
    captureFormatNotFound = 702,
    unableToResolveFPSRange = 703,
    capturerDimensionsNotResolved = 704,
    deviceAccessDenied = 705,
    audioEngine = 801,
    audioSession = 802,
    soundPlayer = 803,
    codecNotSupported = 901,
    encryptionFailed = 1001,
    decryptionFailed = 1002,
    onlyForCloud = 1101,
    regionManager = 1102,
};

/// All kinds in declaration order.
const std::vector<ParlaneErrorType>& allParlaneErrorTypes();
/// The kind with this code, or nothing for an unknown code.
std::optional<ParlaneErrorType> parlaneErrorTypeFromCode(int code);
/// The kind's fixed English text ("Timed out"; "Unknown" for kinds without text).
std::string_view description(ParlaneErrorType type);

/// A transport-level failure of a socket or HTTP request (our URL-loading error):
/// thrown by the package's network wrappers and always a network error.
class NetworkTransportError : public std::runtime_error {
public:
    NetworkTransportError(int code, const std::string& message)
        : std::runtime_error(message)
        , m_code(code)
    {
    }
    int code() const { return m_code; }

private:
    int m_code;
};

/// The error the package reports to its callers: a kind, an optional message and
/// an optional cause. Immutable; the description is fixed at creation.
class ParlaneError : public std::exception {
public:
    /// The package's error domain.
    static constexpr std::string_view domain = "io.kovra.parlane.ParlaneError";

    explicit ParlaneError(ParlaneErrorType type, std::optional<std::string> message = std::nullopt,
        std::exception_ptr internalError = nullptr);

    ParlaneErrorType type() const { return m_type; }
    int code() const { return static_cast<int>(m_type); }
    const std::optional<std::string>& message() const { return m_message; }
    std::exception_ptr internalError() const { return m_internalError; }
    std::exception_ptr underlyingError() const { return m_internalError; }
    std::vector<std::exception_ptr> underlyingErrors() const;

    /// Kind text directly followed by "(message)", or "(cause's description)"; a cause of the same
    /// kind without a message is described by its own description alone.
    const std::string& localizedDescription() const { return m_description; }
    /// "Error Domain=<domain> Code=<code> \"<localized description>\"".
    std::string errorDescription() const;
    const char* what() const noexcept override { return m_description.c_str(); }

    /// Maps any error onto the model: nothing for nothing; a ParlaneError as it is;
    /// cancellation to `cancelled`; network errors to `network` with the cause kept;
    /// anything else to `unknown` (logged at debug level, cause dropped).
    static std::optional<ParlaneError> from(std::exception_ptr error);
    /// Maps a server disconnect reason; the result has no message and no cause.
    static ParlaneError from(zadivur::DisconnectReason reason);

private:
    ParlaneErrorType m_type;
    std::optional<std::string> m_message;
    std::exception_ptr m_internalError;
    std::string m_description;
};

/// The localized description of any error (what() for standard exceptions).
std::string errorText(std::exception_ptr error);
/// A transport-level network failure: NetworkTransportError, or a system error of
/// the broken-pipe, network down/unreachable, aborted/reset/refused connection,
/// not-connected, timed-out or host-unreachable kind.
bool isNetworkError(std::exception_ptr error);
/// Whether a failed connection attempt may be retried against the next region.
bool isRetryableForRegionFailover(std::exception_ptr error);

} // namespace parlane
