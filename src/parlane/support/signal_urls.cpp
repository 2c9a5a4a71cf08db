#include "parlane/support/parlane_error.h"
#include "parlane/support/utils.h"
#include "parlane/support/value_helpers.h"
#include "zadivur_models.pb.h"
#include "zadivur_rtc.pb.h"

#include <QByteArray>
#include <QStringList>

#include <utility>
#include <vector>

namespace parlane {

using kovra::platform::NetworkInterfaceType;
using kovra::platform::OperatingSystemVersion;
using kovra::platform::SystemInfo;

std::string_view toString(OS os)
{
    switch (os) {
    case OS::macOS:
        return "macOS";
    case OS::iOS:
        return "iOS";
    case OS::visionOS:
        return "visionOS";
    case OS::tvOS:
        return "tvOS";
    }
    return {};
}

namespace {

const SystemInfo& systemInfo()
{
    static const SystemInfo info;
    return info;
}

// Scheme and path of a signal URL: ws(s), the path without a trailing "rtc"/"validate", plus `tail`.
QUrl signalBase(const QUrl& url, const QStringList& tail)
{
    if (!url.isValid()) {
        throw ParlaneError(ParlaneErrorType::failedToParseUrl);
    }
    QUrl result = url;
    result.setScheme(isSecure(url) ? QStringLiteral("wss") : QStringLiteral("ws"));
    const QString path = url.path(QUrl::FullyDecoded);
    QStringList components = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!path.endsWith(QLatin1Char('/')) && !components.isEmpty()
        && (components.last() == QLatin1String("rtc") || components.last() == QLatin1String("validate"))) {
        components.removeLast();
    }
    components += tail;
    result.setPath(QLatin1Char('/') + components.join(QLatin1Char('/')), QUrl::DecodedMode);
    result.setQuery(QString());
    return result;
}

// Query of ordered items; every value percent-encoded except unreserved characters, so "+" in base64
// arrives as "+" (not a space) and "/" and "=" stay unambiguous.
QUrl withQuery(QUrl url, const std::vector<std::pair<std::string, std::string>>& items)
{
    QByteArray query;
    for (const auto& [key, value] : items) {
        if (!query.isEmpty()) {
            query += '&';
        }
        query += QUrl::toPercentEncoding(QString::fromStdString(key));
        query += '=';
        query += QUrl::toPercentEncoding(QString::fromStdString(value));
    }
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    if (!url.isValid()) {
        throw ParlaneError(ParlaneErrorType::failedToParseUrl);
    }
    return url;
}

} // namespace

QUrl Utils::buildUrl(const QUrl& url, const std::optional<ConnectOptions>& connectOptions,
    std::optional<ReconnectMode> reconnectMode, const std::optional<ParticipantSid>& participantSid,
    bool adaptiveStream)
{
    const ConnectOptions options = connectOptions.value_or(ConnectOptions());
    QUrl base = signalBase(url, { QStringLiteral("rtc") });
    std::vector<std::pair<std::string, std::string>> items {
        { "protocol", std::to_string(rawValue(options.protocolVersion())) },
        { "sdk", "swift" },
        { "version", std::string(sdkVersion) },
        { "client_protocol", std::to_string(rawValue(options.clientProtocol())) },
        { "os", std::string(toString(OS::macOS)) },
        { "os_version", osVersionString() },
    };
    if (const auto model = modelIdentifier()) {
        items.emplace_back("device_model", *model);
    }
    if (const auto network = networkTypeString()) {
        items.emplace_back("network", *network);
    }
    if (reconnectMode == ReconnectMode::quick) {
        items.emplace_back("reconnect", "1");
        if (participantSid) {
            items.emplace_back("sid", participantSid->stringValue());
        }
    }
    items.emplace_back("auto_subscribe", options.autoSubscribe() ? "1" : "0");
    items.emplace_back("adaptive_stream", adaptiveStream ? "1" : "0");
    return withQuery(std::move(base), items);
}

QUrl Utils::buildJoinRequestUrl(const QUrl& url, const std::optional<ConnectOptions>& connectOptions,
    std::optional<ReconnectMode> reconnectMode, const std::optional<ParticipantSid>& participantSid,
    bool adaptiveStream)
{
    const ConnectOptions options = connectOptions.value_or(ConnectOptions());
    QUrl base = signalBase(url, { QStringLiteral("rtc"), QStringLiteral("v1") });
    return withQuery(std::move(base),
        { { "join_request",
            buildWrappedJoinRequest(options, reconnectMode, participantSid, adaptiveStream) } });
}

std::string Utils::buildWrappedJoinRequest(const ConnectOptions& connectOptions,
    std::optional<ReconnectMode> reconnectMode, const std::optional<ParticipantSid>& participantSid,
    bool adaptiveStream)
{
    zadivur::JoinRequest request;
    auto* info = request.mutable_client_info();
    info->set_sdk(zadivur::ClientInfo::SWIFT);
    info->set_version(std::string(sdkVersion));
    info->set_protocol(rawValue(connectOptions.protocolVersion()));
    info->set_os(std::string(toString(OS::macOS)));
    info->set_os_version(osVersionString());
    if (const auto model = modelIdentifier()) {
        info->set_device_model(*model);
    }
    if (const auto network = networkTypeString()) {
        info->set_network(*network);
    }
    info->set_client_protocol(rawValue(connectOptions.clientProtocol()));

    auto* settings = request.mutable_connection_settings();
    settings->set_auto_subscribe(connectOptions.autoSubscribe());
    settings->set_adaptive_stream(adaptiveStream);
    settings->set_disable_ice_lite(false);

    if (reconnectMode == ReconnectMode::quick) {
        request.set_reconnect(true);
        request.set_reconnect_reason(zadivur::RR_SIGNAL_DISCONNECTED);
        if (participantSid) {
            request.set_participant_sid(participantSid->stringValue());
        }
    }

    zadivur::WrappedJoinRequest wrapped;
    wrapped.set_compression(zadivur::WrappedJoinRequest::NONE);
    if (!request.SerializeToString(wrapped.mutable_join_request())) {
        throw ParlaneError(
            ParlaneErrorType::failedToConvertData, std::string("Failed to serialize JoinRequest"));
    }
    std::string bytes;
    if (!wrapped.SerializeToString(&bytes)) {
        throw ParlaneError(
            ParlaneErrorType::failedToConvertData, std::string("Failed to serialize WrappedJoinRequest"));
    }
    return QByteArray::fromStdString(bytes).toBase64().toStdString();
}

QUrl Utils::toValidateUrl(const QUrl& url)
{
    if (!url.isValid()) {
        throw ParlaneError(ParlaneErrorType::failedToParseUrl);
    }
    QUrl result = url;
    result.setScheme(url.scheme() == QLatin1String("wss") ? QStringLiteral("https") : QStringLiteral("http"));
    const QString path = url.path(QUrl::FullyEncoded);
    result.setPath(
        path + (path.endsWith(QLatin1Char('/')) ? QStringLiteral("validate") : QStringLiteral("/validate")),
        QUrl::TolerantMode);
    if (!result.isValid()) {
        throw ParlaneError(ParlaneErrorType::failedToParseUrl);
    }
    return result;
}

std::string Utils::osVersionString(const OperatingSystemVersion& version)
{
    std::string text = std::to_string(version.majorVersion);
    if (version.minorVersion != 0 || version.patchVersion != 0) {
        text += "." + std::to_string(version.minorVersion);
    }
    if (version.patchVersion != 0) {
        text += "." + std::to_string(version.patchVersion);
    }
    return text;
}

std::string Utils::osVersionString()
{
    return osVersionString(systemInfo().operatingSystemVersion());
}

std::optional<std::string> Utils::modelIdentifier()
{
    return systemInfo().modelIdentifier();
}

std::optional<std::string> Utils::networkTypeString(NetworkInterfaceType type)
{
    switch (type) {
    case NetworkInterfaceType::wifi:
        return "wifi";
    case NetworkInterfaceType::cellular:
        return "cellular";
    case NetworkInterfaceType::wired:
        return "wired";
    default:
        return std::nullopt;
    }
}

std::optional<std::string> Utils::networkTypeString()
{
    return networkTypeString(systemInfo().activeInterfaceType());
}

} // namespace parlane
