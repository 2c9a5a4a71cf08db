#include "parlane/support/parlane_error.h"

#include "parlane/support/cancel_token.h"
#include "parlane/support/logger.h"

#include <cerrno>
#include <system_error>

namespace parlane {

namespace {
struct KindRow {
    ParlaneErrorType type;
    std::string_view text;
};

// Kinds in declaration order with their texts; two kinds fall back to "Unknown".
constexpr KindRow kErrorKinds[] = {
    { ParlaneErrorType::unknown, "Unknown" },
    { ParlaneErrorType::cancelled, "Cancelled" },
    { ParlaneErrorType::timedOut, "Timed out" },
    { ParlaneErrorType::failedToParseUrl, "Failed to parse URL" },
    { ParlaneErrorType::failedToConvertData, "Failed to convert data" },
    { ParlaneErrorType::invalidState, "Invalid state" },
    { ParlaneErrorType::invalidParameter, "Invalid parameter" },
    { ParlaneErrorType::webRTC, "WebRTC error" },
    { ParlaneErrorType::network, "Network error" },
    { ParlaneErrorType::validation, "Validation error" },
    { ParlaneErrorType::serviceNotFound, "Service not found" },
    { ParlaneErrorType::duplicateIdentity, "Duplicate Participant identity" },
    { ParlaneErrorType::serverShutdown, "Server shutdown" },
    { ParlaneErrorType::participantRemoved, "Participant removed" },
    { ParlaneErrorType::roomDeleted, "Room deleted" },
    { ParlaneErrorType::stateMismatch, "Server state mismatch" },
    { ParlaneErrorType::joinFailure, "Server join failure" },
    { ParlaneErrorType::insufficientPermissions, "Unknown" },
    { ParlaneErrorType::serverPingTimedOut, "Server ping timed out" },
    { ParlaneErrorType::deviceNotFound, "Device not found" },
    { ParlaneErrorType::captureFormatNotFound, "Capture format not found" },
    { ParlaneErrorType::unableToResolveFPSRange, "Unable to resolve FPS range" },
    { ParlaneErrorType::capturerDimensionsNotResolved, "Capturer dimensions not resolved" },
    { ParlaneErrorType::deviceAccessDenied, "Unknown" },
    { ParlaneErrorType::audioEngine, "Audio Engine Error" },
    { ParlaneErrorType::audioSession, "Audio Session Error" },
    { ParlaneErrorType::soundPlayer, "Sound Player Error" },
    { ParlaneErrorType::codecNotSupported, "Codec not supported" },
    { ParlaneErrorType::encryptionFailed, "Encryption failed" },
    { ParlaneErrorType::decryptionFailed, "Decryption failed" },
    { ParlaneErrorType::onlyForCloud, "Only for Parlane Cloud" },
    { ParlaneErrorType::regionManager, "Region manager error" },
};

bool isNetworkErrno(int code)
{
    switch (code) {
    case EPIPE:
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTUNREACH:
        return true;
    default:
        return false;
    }
}
} // namespace

const std::vector<ParlaneErrorType>& allParlaneErrorTypes()
{
    static const std::vector<ParlaneErrorType> all = [] {
        std::vector<ParlaneErrorType> kinds;
        for (const auto& row : kErrorKinds)
            kinds.push_back(row.type);
        return kinds;
    }();
    return all;
}

std::optional<ParlaneErrorType> parlaneErrorTypeFromCode(int code)
{
    for (const auto& row : kErrorKinds) {
        if (static_cast<int>(row.type) == code)
            return row.type;
    }
    return std::nullopt;
}

std::string_view description(ParlaneErrorType type)
{
    for (const auto& row : kErrorKinds) {
        if (row.type == type)
            return row.text;
    }
    return "Unknown";
}

ParlaneError::ParlaneError(
    ParlaneErrorType type, std::optional<std::string> message, std::exception_ptr internalError)
    : m_type(type)
    , m_message(std::move(message))
    , m_internalError(std::move(internalError))
    , m_description(description(type))
{
    if (m_message) {
        m_description.append("(").append(*m_message).append(")");
    } else if (m_internalError) {
        // A cause of the same kind already says it: "Network error(Connection closed)", not
        // the kind twice over.
        bool sameKind = false;
        try {
            std::rethrow_exception(m_internalError);
        } catch (const ParlaneError& inner) {
            sameKind = inner.type() == type;
        } catch (...) {
        }
        const std::string cause = errorText(m_internalError);
        if (sameKind)
            m_description = cause;
        else
            m_description.append("(").append(cause).append(")");
    }
}

std::vector<std::exception_ptr> ParlaneError::underlyingErrors() const
{
    if (m_internalError)
        return { m_internalError };
    return {};
}

std::string ParlaneError::errorDescription() const
{
    return "Error Domain=" + std::string(domain) + " Code=" + std::to_string(code()) + " \"" + m_description
        + "\"";
}

std::optional<ParlaneError> ParlaneError::from(std::exception_ptr error)
{
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const ParlaneError& parlaneError) {
        return parlaneError;
    } catch (const CancellationError&) {
        return ParlaneError(ParlaneErrorType::cancelled);
    } catch (...) {
    }
    if (isNetworkError(error))
        return ParlaneError(ParlaneErrorType::network, std::nullopt, error);
    PARLANE_LOG_DEBUG("ParlaneError", "Uncategorized error for: " + errorText(error));
    return ParlaneError(ParlaneErrorType::unknown);
}

ParlaneError ParlaneError::from(zadivur::DisconnectReason reason)
{
    switch (reason) {
    case zadivur::CLIENT_INITIATED:
        return ParlaneError(ParlaneErrorType::cancelled);
    case zadivur::DUPLICATE_IDENTITY:
        return ParlaneError(ParlaneErrorType::duplicateIdentity);
    case zadivur::SERVER_SHUTDOWN:
        return ParlaneError(ParlaneErrorType::serverShutdown);
    case zadivur::PARTICIPANT_REMOVED:
        return ParlaneError(ParlaneErrorType::participantRemoved);
    case zadivur::ROOM_DELETED:
        return ParlaneError(ParlaneErrorType::roomDeleted);
    case zadivur::STATE_MISMATCH:
        return ParlaneError(ParlaneErrorType::stateMismatch);
    case zadivur::JOIN_FAILURE:
        return ParlaneError(ParlaneErrorType::joinFailure);
    default:
        return ParlaneError(ParlaneErrorType::unknown);
    }
}

std::string errorText(std::exception_ptr error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

bool isNetworkError(std::exception_ptr error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const NetworkTransportError&) {
        return true;
    } catch (const std::system_error& systemError) {
        const auto& category = systemError.code().category();
        if (category == std::generic_category() || category == std::system_category())
            return isNetworkErrno(static_cast<int>(systemError.code().value()));
        return false;
    } catch (...) {
        return false;
    }
}

bool isRetryableForRegionFailover(std::exception_ptr error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const ParlaneError& parlaneError) {
        return parlaneError.type() == ParlaneErrorType::network
            || parlaneError.type() == ParlaneErrorType::timedOut;
    } catch (...) {
    }
    return isNetworkError(error);
}

} // namespace parlane
