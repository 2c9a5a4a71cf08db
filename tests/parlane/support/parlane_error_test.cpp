#include "log_capture.h"
#include "parlane/support/cancel_token.h"
#include "parlane/support/parlane_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

using namespace parlane;

namespace {
std::exception_ptr posixError(int code)
{
    return std::make_exception_ptr(std::system_error(code, std::generic_category()));
}
} // namespace

TEST(ParlaneErrorTest, KindsHaveFixedCodesAndTexts)
{
    struct Row {
        ParlaneErrorType type;
        int code;
        const char* text;
    };
    const Row rows[] = {
        { ParlaneErrorType::unknown, 0, "Unknown" },
        { ParlaneErrorType::cancelled, 100, "Cancelled" },
        { ParlaneErrorType::timedOut, 101, "Timed out" },
        { ParlaneErrorType::network, 202, "Network error" },
        { ParlaneErrorType::duplicateIdentity, 500, "Duplicate Participant identity" },
        { ParlaneErrorType::insufficientPermissions, 506, "Unknown" },
        { ParlaneErrorType::serverPingTimedOut, 601, "Server ping timed out" },
        { ParlaneErrorType::deviceAccessDenied, 705, "Unknown" },
        { ParlaneErrorType::onlyForCloud, 1101, "Only for Parlane Cloud" },
        { ParlaneErrorType::regionManager, 1102, "Region manager error" },
    };
    for (const auto& row : rows) {
        ParlaneError error(row.type);
        EXPECT_EQ(error.code(), row.code);
        EXPECT_EQ(error.localizedDescription(), row.text);
    }
    EXPECT_EQ(allParlaneErrorTypes().size(), 32u);
    for (auto type : allParlaneErrorTypes())
        EXPECT_EQ(parlaneErrorTypeFromCode(static_cast<int>(type)), type);
    EXPECT_EQ(parlaneErrorTypeFromCode(17), std::nullopt);
    EXPECT_EQ(parlaneErrorTypeFromCode(1102), ParlaneErrorType::regionManager);
}

TEST(ParlaneErrorTest, DescriptionPrefersMessageOverCause)
{
    const auto cause = std::make_exception_ptr(NetworkTransportError(1, "Connection refused"));
    EXPECT_EQ(
        ParlaneError(ParlaneErrorType::cancelled, "by user").localizedDescription(), "Cancelled(by user)");
    EXPECT_EQ(ParlaneError(ParlaneErrorType::network, std::nullopt, cause).localizedDescription(),
        "Network error(Connection refused)");
    ParlaneError both(ParlaneErrorType::network, "socket", cause);
    EXPECT_EQ(both.localizedDescription(), "Network error(socket)");
    EXPECT_EQ(both.underlyingErrors().size(), 1u);
    EXPECT_TRUE(ParlaneError(ParlaneErrorType::unknown).underlyingErrors().empty());
    // A failed reconnect wraps the network error it met: the kind is said once.
    const auto closed = std::make_exception_ptr(ParlaneError(ParlaneErrorType::network, "Connection closed"));
    EXPECT_EQ(ParlaneError(ParlaneErrorType::network, std::nullopt, closed).localizedDescription(),
        "Network error(Connection closed)");
    EXPECT_EQ(ParlaneError(ParlaneErrorType::joinFailure, std::nullopt, closed).localizedDescription(),
        "Server join failure(Network error(Connection closed))");
    EXPECT_EQ(both.errorDescription(),
        "Error Domain=" + std::string(ParlaneError::domain) + " Code=202 \"Network error(socket)\"");
}

TEST(ParlaneErrorTest, FromErrorMapsOntoKinds)
{
    test::LogCapture::instance().clear();
    EXPECT_EQ(ParlaneError::from(nullptr), std::nullopt);

    const auto existing
        = ParlaneError::from(std::make_exception_ptr(ParlaneError(ParlaneErrorType::joinFailure, "x")));
    ASSERT_TRUE(existing);
    EXPECT_EQ(existing->type(), ParlaneErrorType::joinFailure);
    EXPECT_EQ(existing->message(), "x");

    const auto cancelled = ParlaneError::from(std::make_exception_ptr(CancellationError()));
    EXPECT_EQ(cancelled->type(), ParlaneErrorType::cancelled);
    EXPECT_FALSE(cancelled->internalError());

    const auto refused = posixError(ECONNREFUSED);
    const auto network = ParlaneError::from(refused);
    EXPECT_EQ(network->type(), ParlaneErrorType::network);
    EXPECT_EQ(network->internalError(), refused);
    EXPECT_TRUE(test::LogCapture::instance().matching(LogLevel::debug, "Uncategorized").empty());

    const auto missing = ParlaneError::from(posixError(ENOENT));
    EXPECT_EQ(missing->type(), ParlaneErrorType::unknown);
    EXPECT_FALSE(missing->internalError());
    EXPECT_EQ(test::LogCapture::instance().matching(LogLevel::debug, "Uncategorized error for: ").size(), 1u);
}

TEST(ParlaneErrorTest, NetworkAndFailoverClassification)
{
    struct Row {
        const char* name;
        std::exception_ptr error;
        bool network;
        bool retryable;
    };
    const Row rows[] = {
        { "transport", std::make_exception_ptr(NetworkTransportError(99, "down")), true, true },
        { "EPIPE", posixError(EPIPE), true, true },
        { "ENETDOWN", posixError(ENETDOWN), true, true },
        { "ENETUNREACH", posixError(ENETUNREACH), true, true },
        { "ECONNABORTED", posixError(ECONNABORTED), true, true },
        { "ECONNRESET", posixError(ECONNRESET), true, true },
        { "ENOTCONN", posixError(ENOTCONN), true, true },
        { "ETIMEDOUT", posixError(ETIMEDOUT), true, true },
        { "ECONNREFUSED", posixError(ECONNREFUSED), true, true },
        { "EHOSTUNREACH", posixError(EHOSTUNREACH), true, true },
        { "ENOENT", posixError(ENOENT), false, false },
        { "runtime", std::make_exception_ptr(std::runtime_error("x")), false, false },
        { "network kind", std::make_exception_ptr(ParlaneError(ParlaneErrorType::network)), false, true },
        { "timedOut kind", std::make_exception_ptr(ParlaneError(ParlaneErrorType::timedOut)), false, true },
        { "joinFailure with network cause",
            std::make_exception_ptr(
                ParlaneError(ParlaneErrorType::joinFailure, std::nullopt, posixError(ETIMEDOUT))),
            false, false },
    };
    for (const auto& row : rows) {
        EXPECT_EQ(isNetworkError(row.error), row.network) << row.name;
        EXPECT_EQ(isRetryableForRegionFailover(row.error), row.retryable) << row.name;
    }
}

TEST(ParlaneErrorTest, DisconnectReasonsMapOntoKinds)
{
    struct Row {
        zadivur::DisconnectReason reason;
        ParlaneErrorType type;
    };
    const Row rows[] = {
        { zadivur::UNKNOWN_REASON, ParlaneErrorType::unknown },
        { zadivur::CLIENT_INITIATED, ParlaneErrorType::cancelled },
        { zadivur::DUPLICATE_IDENTITY, ParlaneErrorType::duplicateIdentity },
        { zadivur::SERVER_SHUTDOWN, ParlaneErrorType::serverShutdown },
        { zadivur::PARTICIPANT_REMOVED, ParlaneErrorType::participantRemoved },
        { zadivur::ROOM_DELETED, ParlaneErrorType::roomDeleted },
        { zadivur::STATE_MISMATCH, ParlaneErrorType::stateMismatch },
        { zadivur::JOIN_FAILURE, ParlaneErrorType::joinFailure },
        { zadivur::MIGRATION, ParlaneErrorType::unknown },
        { zadivur::AGENT_ERROR, ParlaneErrorType::unknown },
        { static_cast<zadivur::DisconnectReason>(999), ParlaneErrorType::unknown },
    };
    for (const auto& row : rows) {
        const auto error = ParlaneError::from(row.reason);
        EXPECT_EQ(error.type(), row.type) << row.reason;
        EXPECT_FALSE(error.message());
        EXPECT_FALSE(error.internalError());
    }
}
