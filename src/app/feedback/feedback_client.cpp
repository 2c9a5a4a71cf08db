#include "app/feedback/feedback_client.h"

#include "app/account/cloud_endpoints.h"
#include "app/feedback/idea_nudge.h"
#include "app/shell/diag_log.h"

#include <QApplication>
#include <QBuffer>
#include <QDateTime>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QSysInfo>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <fstream>

namespace kovra::feedback {

std::string_view intentWord(FeedbackIntent intent)
{
    switch (intent) {
    case FeedbackIntent::idea:
        return "idea";
    case FeedbackIntent::bug:
        return "bug";
    case FeedbackIntent::praise:
        return "praise";
    }
    return "idea";
}

std::optional<FeedbackIntent> intentFromWord(std::string_view word)
{
    for (const auto intent : { FeedbackIntent::idea, FeedbackIntent::bug, FeedbackIntent::praise })
        if (intentWord(intent) == word)
            return intent;
    return std::nullopt;
}

std::string ScreenshotUploadError::summary() const
{
    switch (kind) {
    case Kind::badStatus:
        return "HTTP " + std::to_string(status);
    case Kind::network:
        return "network error (" + description + ")";
    case Kind::noScreenshotID:
        return "the hub answered without a screenshot id";
    case Kind::appKeyMissing:
        return "Feedback.appKey is not set";
    }
    return {};
}

namespace Feedback {

namespace {

std::string bundleVersion()
{
    const QString v = QCoreApplication::applicationVersion();
    return v.toStdString();
}

std::string appVersionText()
{
    return version() + " (" + build() + ")";
}

void logFailure(const std::string& what)
{
    // Never the body, the ingest key or the contact address.
    DiagLog::shared().log("feedback: " + what);
}

} // namespace

std::string& appKey()
{
    static std::string key;
    return key;
}

std::string& ingestKey()
{
    static std::string key;
    return key;
}

std::string ingestKeySetting(const platform::Defaults& defaults)
{
    const auto stored = defaults.string(kIngestKeySetting);
    return stored && !stored->empty() ? *stored : std::string(kBuiltInIngestKey);
}

std::string& productName()
{
    static std::string name = [] {
        const QString display = QCoreApplication::instance()
            ? QCoreApplication::instance()->property("kovraDisplayName").toString()
            : QString();
        return display.isEmpty() ? std::string("Kovra Desktop") : display.toStdString();
    }();
    return name;
}

std::string& version()
{
    static std::string value = bundleVersion();
    return value;
}

std::string& build()
{
    static std::string value = qApp ? qApp->property("kovraBuild").toString().toStdString() : std::string();
    return value;
}

std::string contactEmail()
{
    return account::Feedback::contactEmail();
}

std::optional<QColor>& accentColor()
{
    static std::optional<QColor> colour = QColor::fromRgbF(0.784f, 0.659f, 0.447f, 1.0f);
    return colour;
}

std::chrono::milliseconds& retryWait()
{
    static std::chrono::milliseconds wait(700);
    return wait;
}

int thermalState(const std::filesystem::path& root)
{
    const auto readNumber = [](const std::filesystem::path& file) -> std::optional<long long> {
        std::ifstream in(file);
        long long value = 0;
        if (in >> value)
            return value;
        return std::nullopt;
    };
    int state = 0;
    std::error_code error;
    for (const auto& zone : std::filesystem::directory_iterator(root, error)) {
        if (!zone.path().filename().string().starts_with("thermal_zone"))
            continue;
        const auto temp = readNumber(zone.path() / "temp");
        if (!temp)
            continue;
        for (int trip = 0; trip < 32; ++trip) {
            const auto at = readNumber(zone.path() / ("trip_point_" + std::to_string(trip) + "_temp"));
            if (!at)
                break;
            std::ifstream typeFile(zone.path() / ("trip_point_" + std::to_string(trip) + "_type"));
            std::string type;
            typeFile >> type;
            if (*at <= 0 || *temp < *at)
                continue;
            state = std::max(state, type == "critical" ? 3 : type == "hot" ? 2 : type == "passive" ? 1 : 0);
        }
    }
    return state;
}

nlohmann::json report(FeedbackIntent intent, const std::string& message, const std::string& contact,
    const std::string& screenshotURL, const std::optional<std::string>& screenshotError)
{
    nlohmann::json bundle = {
        { "app_version", appVersionText() },
        { "ts", QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString() },
        { "os",
            (QSysInfo::prettyProductName() + QStringLiteral(" (kernel ") + QSysInfo::kernelVersion()
                + QLatin1Char(')'))
                .toStdString() },
        { "thermal", thermalState() },
    };
    if (screenshotError)
        bundle["screenshot_upload"] = "failed: " + *screenshotError;
    return {
        { "app_key", appKey() },
        { "version", version() },
        { "platform", "macos" }, // the service files reports by this word
        { "intent", std::string(intentWord(intent)) },
        { "message", message },
        { "contact", contact },
        { "screenshot_url", screenshotURL },
        { "bundle", std::move(bundle) },
    };
}

QCoro::Task<std::optional<std::string>> send(FeedbackIntent intent, std::string message, std::string contact,
    std::string screenshotURL, std::optional<std::string> screenshotError)
{
    if (appKey().empty() || ingestKey().empty()) {
        logFailure("report not sent: the feedback keys are not set");
        co_return std::nullopt;
    }
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto url = endpoints.pairingUrl("/report");
    if (!url) {
        logFailure("report not sent: the feedback service's address is not allowed");
        co_return std::nullopt;
    }
    QNetworkRequest request = endpoints.jsonRequest(*url, std::chrono::seconds(60), false);
    request.setRawHeader("x-fb-key", QByteArray::fromStdString(ingestKey()));
    const std::string body = report(intent, message, contact, screenshotURL, screenshotError).dump();
    const CloudReply reply = co_await sendCloudRequest(request, QByteArray::fromStdString(body));
    const QString where = url->toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo);
    if (reply.status < 0) {
        logFailure("report not taken: " + reply.errorText.toStdString());
        co_return std::nullopt;
    }
    const auto answer = nlohmann::json::parse(reply.body.toStdString(), nullptr, false);
    if (!answer.is_object() || !answer.contains("code")) {
        logFailure("report not taken: HTTP " + std::to_string(reply.status) + " from " + where.toStdString()
            + " without a reference code");
        co_return std::nullopt;
    }
    IdeaNudge::standard().recordSubmission(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    if (!answer["code"].is_string())
        co_return std::nullopt;
    co_return answer["code"].get<std::string>();
}

std::optional<QByteArray> preparedScreenshot(
    const QByteArray& bytes, std::optional<int> maxLongEdge, std::optional<int> maxBytes)
{
    const int byteLimit = maxBytes ? std::max(*maxBytes, 16000) : 1500000;
    const int edgeLimit = maxLongEdge ? std::max(*maxLongEdge, 64) : 1600;
    QBuffer probe;
    probe.setData(bytes);
    QImageReader reader(&probe);
    if (!reader.canRead())
        return std::nullopt;
    const QSize size = reader.size();
    const int longEdge = std::max(std::max(size.width(), 0), std::max(size.height(), 0));
    if (reader.format() == "jpeg" && longEdge > 0 && longEdge <= edgeLimit && bytes.size() <= byteLimit)
        return bytes;
    int edge = longEdge > 0 && longEdge < edgeLimit ? longEdge : edgeLimit;
    double quality = 0.8;
    QBuffer source;
    source.setData(bytes);
    QImageReader full(&source);
    full.setAutoTransform(true);
    const QImage image = full.read();
    std::optional<QByteArray> best;
    for (int pass = 0; pass < 5; ++pass) {
        if (image.isNull())
            return best;
        const QImage thumbnail = std::max(image.width(), image.height()) > edge
            ? image.scaled(edge, edge, Qt::KeepAspectRatio, Qt::SmoothTransformation)
            : image;
        QByteArray encoded;
        QBuffer out(&encoded);
        out.open(QIODevice::WriteOnly);
        QImageWriter writer(&out, "jpeg");
        writer.setQuality(static_cast<int>(quality * 100 + 0.5));
        if (!writer.write(thumbnail.convertToFormat(QImage::Format_RGB32)))
            return best;
        if (!best || encoded.size() < best->size())
            best = encoded;
        if (encoded.size() <= byteLimit)
            return encoded;
        quality = std::max(quality - 0.1, 0.5);
        edge = std::max(320, edge * 3 / 4);
    }
    return best;
}

namespace {

QCoro::Task<ScreenshotUpload> postScreenshot(QByteArray body, QString contentType)
{
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto url = endpoints.pairingUrl("/screenshot");
    if (!url)
        co_return ScreenshotUpload { std::nullopt,
            ScreenshotUploadError {
                ScreenshotUploadError::Kind::network, 0, "the service's address is not allowed" } };
    QNetworkRequest request = endpoints.jsonRequest(*url, std::chrono::seconds(45), false);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType.toUtf8());
    request.setRawHeader("X-App", QByteArray::fromStdString(appKey()));
    // The service takes a snapshot, like a report, only with its ingest key.
    request.setRawHeader("x-fb-key", QByteArray::fromStdString(ingestKey()));
    request.setRawHeader("X-Purpose", "debug");
    request.setRawHeader("X-App-Version", QByteArray::fromStdString(appVersionText()));
    const CloudReply reply = co_await sendCloudRequest(request, body);
    if (reply.status < 0 && reply.error != QNetworkReply::NoError)
        co_return ScreenshotUpload { std::nullopt,
            ScreenshotUploadError {
                ScreenshotUploadError::Kind::network, 0, reply.errorText.toStdString() } };
    if (reply.status < 200 || reply.status > 299)
        co_return ScreenshotUpload { std::nullopt,
            ScreenshotUploadError {
                ScreenshotUploadError::Kind::badStatus, std::max(reply.status, 0), std::string() } };
    const auto answer = nlohmann::json::parse(reply.body.toStdString(), nullptr, false);
    if (answer.is_object() && answer.contains("id") && answer["id"].is_string()
        && !answer["id"].get<std::string>().empty())
        co_return ScreenshotUpload { url->toString().toStdString() + "/" + answer["id"].get<std::string>(),
            std::nullopt };
    co_return ScreenshotUpload { std::nullopt,
        ScreenshotUploadError { ScreenshotUploadError::Kind::noScreenshotID, 0, std::string() } };
}

} // namespace

QCoro::Task<ScreenshotUpload> uploadScreenshotResult(QByteArray bytes, QString contentType)
{
    if (appKey().empty())
        co_return ScreenshotUpload { std::nullopt,
            ScreenshotUploadError { ScreenshotUploadError::Kind::appKeyMissing, 0, std::string() } };
    const auto prepared = preparedScreenshot(bytes);
    const QByteArray body = prepared.value_or(bytes);
    const QString type = body == bytes ? contentType : QStringLiteral("image/jpeg");
    const ScreenshotUpload first = co_await postScreenshot(body, type);
    if (first.url)
        co_return first;
    using Kind = ScreenshotUploadError::Kind;
    const ScreenshotUploadError& failure = *first.error;
    const int status = failure.kind == Kind::badStatus ? failure.status : -1;
    if (status == 413) {
        if (const auto smaller = preparedScreenshot(bytes, 800, 500000))
            co_return co_await postScreenshot(*smaller, QStringLiteral("image/jpeg"));
    } else if (!(failure.kind == Kind::network || failure.kind == Kind::noScreenshotID || status == 408
                   || status == 429 || status >= 500)) {
        logFailure("snapshot not uploaded: " + failure.summary());
        co_return first;
    }
    co_await QCoro::sleepFor(retryWait());
    const ScreenshotUpload second = co_await postScreenshot(body, type);
    if (!second.url)
        logFailure("snapshot not uploaded: " + second.error->summary());
    co_return second;
}

} // namespace Feedback

} // namespace kovra::feedback
