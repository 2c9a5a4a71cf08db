#include "parlane/support/parlane_error.h"
#include "parlane/support/utils.h"
#include "zadivur_rtc.pb.h"

#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace parlane;
using kovra::platform::NetworkInterfaceType;

namespace {

// The query items every legacy URL carries between "os" and "auto_subscribe" on this machine.
std::string platformItems()
{
    std::string text = "os_version="
        + QUrl::toPercentEncoding(QString::fromStdString(Utils::osVersionString())).toStdString();
    if (const auto model = Utils::modelIdentifier()) {
        text += "&device_model=" + QUrl::toPercentEncoding(QString::fromStdString(*model)).toStdString();
    }
    if (const auto network = Utils::networkTypeString()) {
        text += "&network=" + *network;
    }
    return text;
}

zadivur::JoinRequest decodeJoinRequest(const QUrl& url)
{
    const QString value = QUrlQuery(url).queryItemValue(QStringLiteral("join_request"), QUrl::FullyDecoded);
    const QByteArray bytes
        = QByteArray::fromBase64(value.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    zadivur::WrappedJoinRequest wrapped;
    EXPECT_TRUE(wrapped.ParseFromArray(bytes.data(), int(bytes.size())));
    EXPECT_EQ(wrapped.compression(), zadivur::WrappedJoinRequest::NONE);
    zadivur::JoinRequest request;
    EXPECT_TRUE(request.ParseFromString(wrapped.join_request()));
    return request;
}

} // namespace

TEST(UtilsTest, LegacySignalUrls)
{
    const std::string head
        = "protocol=16&sdk=swift&version=2.16.0&client_protocol=1&os=macOS&" + platformItems();
    const struct {
        const char* input;
        std::optional<ReconnectMode> mode;
        std::optional<std::string> sid;
        bool adaptiveStream;
        std::string expected;
    } cases[] = {
        { "http://h", std::nullopt, std::nullopt, false,
            "ws://h/rtc?" + head + "&auto_subscribe=1&adaptive_stream=0" },
        { "https://h:7880", std::nullopt, std::nullopt, true,
            "wss://h:7880/rtc?" + head + "&auto_subscribe=1&adaptive_stream=1" },
        { "wss://h/rtc", std::nullopt, std::nullopt, false,
            "wss://h/rtc?" + head + "&auto_subscribe=1&adaptive_stream=0" },
        { "WSS://h", std::nullopt, std::nullopt, false,
            "wss://h/rtc?" + head + "&auto_subscribe=1&adaptive_stream=0" },
        { "ws://h/base/validate", std::nullopt, std::nullopt, false,
            "ws://h/base/rtc?" + head + "&auto_subscribe=1&adaptive_stream=0" },
        { "ws://h/rtc/", std::nullopt, std::nullopt, false,
            "ws://h/rtc/rtc?" + head + "&auto_subscribe=1&adaptive_stream=0" },
        { "ftp://u@h/a//b?old=1#frag", std::nullopt, std::nullopt, false,
            "ws://u@h/a/b/rtc?" + head + "&auto_subscribe=1&adaptive_stream=0#frag" },
        { "wss://h", ReconnectMode::quick, std::nullopt, false,
            "wss://h/rtc?" + head + "&reconnect=1&auto_subscribe=1&adaptive_stream=0" },
        { "wss://h", ReconnectMode::quick, "PA_x y", false,
            "wss://h/rtc?" + head + "&reconnect=1&sid=PA_x%20y&auto_subscribe=1&adaptive_stream=0" },
        { "wss://h", ReconnectMode::full, "PA_1", false,
            "wss://h/rtc?" + head + "&auto_subscribe=1&adaptive_stream=0" },
    };
    for (const auto& c : cases) {
        const auto sid = c.sid ? std::optional<ParticipantSid>(ParticipantSid(*c.sid)) : std::nullopt;
        const QUrl url
            = Utils::buildUrl(QUrl(QString::fromUtf8(c.input)), std::nullopt, c.mode, sid, c.adaptiveStream);
        EXPECT_EQ(url.toString(QUrl::FullyEncoded).toStdString(), c.expected) << c.input;
    }
    const auto options = ConnectOptions().copyWith(ValueOrAbsent<bool>::value(false));
    EXPECT_TRUE(
        Utils::buildUrl(QUrl("ws://h"), options).toString().endsWith("auto_subscribe=0&adaptive_stream=0"));
    EXPECT_THROW(Utils::buildUrl(QUrl("http://h:99999")), ParlaneError);
}

TEST(UtilsTest, JoinRequestSignalUrls)
{
    const struct {
        const char* input;
        std::optional<ReconnectMode> mode;
        std::optional<std::string> sid;
        bool adaptiveStream;
        const char* expectedBase;
    } cases[] = {
        { "https://h/rtc?token=secret", std::nullopt, std::nullopt, true, "wss://h/rtc/v1" },
        { "http://h/project", ReconnectMode::quick, "PA_abc", false, "ws://h/project/rtc/v1" },
        { "ws://h", ReconnectMode::quick, std::nullopt, false, "ws://h/rtc/v1" },
        { "ws://h", ReconnectMode::full, "PA_abc", false, "ws://h/rtc/v1" },
    };
    for (const auto& c : cases) {
        const auto sid = c.sid ? std::optional<ParticipantSid>(ParticipantSid(*c.sid)) : std::nullopt;
        const QUrl url = Utils::buildJoinRequestUrl(
            QUrl(QString::fromUtf8(c.input)), std::nullopt, c.mode, sid, c.adaptiveStream);
        EXPECT_EQ(url.toString(QUrl::RemoveQuery).toStdString(), c.expectedBase) << c.input;
        const QUrlQuery query(url);
        ASSERT_EQ(query.queryItems().size(), 1) << c.input;
        // Only unreserved characters and percent escapes: "+" can never turn into a space.
        EXPECT_FALSE(url.query(QUrl::FullyEncoded).mid(13).contains(QLatin1Char('+')));

        const auto request = decodeJoinRequest(url);
        EXPECT_EQ(request.client_info().sdk(), zadivur::ClientInfo::SWIFT);
        EXPECT_EQ(request.client_info().version(), "2.16.0");
        EXPECT_EQ(request.client_info().protocol(), 16);
        EXPECT_EQ(request.client_info().client_protocol(), 1);
        EXPECT_EQ(request.client_info().os(), "macOS");
        EXPECT_EQ(request.client_info().os_version(), Utils::osVersionString());
        EXPECT_EQ(request.client_info().device_model(), Utils::modelIdentifier().value_or(""));
        EXPECT_TRUE(request.client_info().browser().empty());
        EXPECT_TRUE(request.connection_settings().auto_subscribe());
        EXPECT_EQ(request.connection_settings().adaptive_stream(), c.adaptiveStream);
        EXPECT_FALSE(request.connection_settings().has_subscriber_allow_pause());
        EXPECT_FALSE(request.connection_settings().has_auto_subscribe_data_track());
        const bool quick = c.mode == ReconnectMode::quick;
        EXPECT_EQ(request.reconnect(), quick);
        EXPECT_EQ(request.reconnect_reason(), quick ? zadivur::RR_SIGNAL_DISCONNECTED : zadivur::RR_UNKNOWN);
        EXPECT_EQ(request.participant_sid(), quick && c.sid ? *c.sid : "");
        EXPECT_TRUE(request.metadata().empty());
    }
}

TEST(UtilsTest, ValidationUrls)
{
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        { "wss://h/rtc?protocol=16&sdk=swift", "https://h/rtc/validate?protocol=16&sdk=swift" },
        { "ws://h:7880/rtc/v1?join_request=ab%2Bc%3D",
            "http://h:7880/rtc/v1/validate?join_request=ab%2Bc%3D" },
        { "ws://h/rtc/", "http://h/rtc/validate" },
        { "https://h/x", "http://h/x/validate" },
        { "//h/rtc", "http://h/rtc/validate" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            Utils::toValidateUrl(QUrl(QString::fromUtf8(c.input))).toString(QUrl::FullyEncoded).toStdString(),
            c.expected)
            << c.input;
    }
    // Round trip through the builder keeps every item.
    const QUrl signal = Utils::buildUrl(QUrl("wss://h"));
    const QUrl validate = Utils::toValidateUrl(signal);
    EXPECT_EQ(validate.path(), "/rtc/validate");
    EXPECT_EQ(validate.query(), signal.query());
}

TEST(UtilsTest, PlatformFacts)
{
    const struct {
        kovra::platform::OperatingSystemVersion version;
        const char* expected;
    } versions[] = {
        { { 15, 0, 0 }, "15" },
        { { 15, 1, 0 }, "15.1" },
        { { 15, 0, 1 }, "15.0.1" },
        { { 14, 6, 1 }, "14.6.1" },
        { { 12, 0, 0 }, "12" },
    };
    for (const auto& v : versions) {
        EXPECT_EQ(Utils::osVersionString(v.version), v.expected);
    }
    EXPECT_EQ(Utils::networkTypeString(NetworkInterfaceType::wifi), "wifi");
    EXPECT_EQ(Utils::networkTypeString(NetworkInterfaceType::cellular), "cellular");
    EXPECT_EQ(Utils::networkTypeString(NetworkInterfaceType::wired), "wired");
    EXPECT_EQ(Utils::networkTypeString(NetworkInterfaceType::loopback), std::nullopt);
    EXPECT_EQ(Utils::networkTypeString(NetworkInterfaceType::other), std::nullopt);
    EXPECT_EQ(Utils::networkTypeString(NetworkInterfaceType::none), std::nullopt);
    EXPECT_TRUE(Utils::modelIdentifier().has_value());
    EXPECT_EQ(toString(OS::macOS), "macOS");
    EXPECT_EQ(toString(OS::visionOS), "visionOS");
}
