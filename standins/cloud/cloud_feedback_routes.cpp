// The feedback service's report and snapshot routes: "/report" keeps the report and answers a
// reference code, "/screenshot" keeps the picture and answers its id (GET "/screenshot/<id>" gives
// it back to a holder of the read key). Both uploads need the ingest key. Tests script the next
// answers (413, 408, 500 …) through `reportScript` and `snapshotScript`; what arrives is recorded
// either way, within the count and byte limits of `CloudSettings::feedback`.
#include "cloud_server.h"
#include "cloud_state.h"
#include "http_request.h"

#include <openssl/rand.h>

namespace kovra::cloud {

using zadivur_server::HttpRequest;

namespace {

std::string randomText(const char* prefix, int length)
{
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string out = prefix;
    unsigned char random[32] = {};
    if (RAND_bytes(random, length) != 1)
        return {};
    for (int i = 0; i < length; ++i)
        out += alphabet[random[i] % (sizeof alphabet - 1)];
    return out;
}

// The oldest records go until at most `count` remain, holding at most `bytes` between them.
template <typename T, typename Size>
void keepWithin(std::deque<T>& list, std::size_t count, std::size_t bytes, Size sizeOf)
{
    std::size_t held = 0;
    for (const T& item : list)
        held += sizeOf(item);
    while (!list.empty() && (list.size() > count || held > bytes)) {
        held -= sizeOf(list.front());
        list.pop_front();
    }
}

// A key as the service compares it: only a configured one, in constant time.
bool keyMatches(const std::string& configured, const std::string& sent)
{
    return !configured.empty() && constantTimeEquals(configured, sent);
}

} // namespace

void CloudServer::keepFeedbackBounded()
{
    const auto& limits = settings_.feedback;
    keepWithin(feedbackReports_, limits.reports, limits.reportBytes,
        [](const FeedbackReport& r) { return r.body.size() + r.contentType.size(); });
    keepWithin(feedbackSnapshots_, limits.snapshots, limits.snapshotBytes, [](const FeedbackSnapshot& s) {
        return s.bytes.size() + s.contentType.size() + s.app.size() + s.purpose.size() + s.appVersion.size();
    });
    keepWithin(diagnostics_, limits.diagnostics, limits.diagnosticsBytes, [](const DiagnosticsUpload& d) {
        return d.body.size() + d.device.size() + d.reason.size() + d.code.size();
    });
}

std::optional<CloudServer::Reply> CloudServer::feedbackRoute(const HttpRequest& request)
{
    const std::string& path = request.path;
    if (path.starts_with("/screenshot/") && request.method == "GET") {
        // A snapshot is a picture of someone's screen: only the report's readers get it back.
        if (!keyMatches(feedbackReadKey, request.header("x-fb-read-key")))
            return Reply { 401, R"({"error":"unauthorized"})" };
        const std::string id = path.substr(12);
        for (const auto& shot : feedbackSnapshots_)
            if (!shot.id.empty() && constantTimeEquals(shot.id, id))
                return Reply { 200, shot.bytes, shot.contentType };
        return Reply { 404, R"({"error":"not found"})" };
    }
    if (path != "/report" && path != "/screenshot")
        return std::nullopt;
    if (request.method != "POST")
        return Reply { 405, R"({"error":"method not allowed"})" };
    if (!keyMatches(feedbackIngestKey, request.header("x-fb-key")))
        return Reply { 401, R"({"error":"unauthorized"})" };
    if (path == "/report") {
        FeedbackReport report;
        report.body = request.body.toStdString();
        report.contentType = request.header("content-type");
        if (!reportScript.empty()) {
            const ScriptedReply scripted = reportScript.front();
            reportScript.pop_front();
            feedbackReports_.push_back(std::move(report));
            keepFeedbackBounded();
            return Reply { scripted.status,
                scripted.body.empty() ? R"({"error":"scripted"})" : scripted.body };
        }
        const auto body = nlohmann::json::parse(report.body, nullptr, false);
        if (!body.is_object())
            return Reply { 400, R"({"error":"body must be a JSON object"})" };
        report.code = randomText("FB-", 8);
        if (report.code.empty())
            return Reply { 500, R"({"error":"no randomness"})" };
        const std::string code = report.code;
        feedbackReports_.push_back(std::move(report));
        keepFeedbackBounded();
        return Reply { 200, nlohmann::json { { "code", code } }.dump() };
    }
    FeedbackSnapshot shot;
    shot.contentType = request.header("content-type");
    shot.app = request.header("x-app");
    shot.purpose = request.header("x-purpose");
    shot.appVersion = request.header("x-app-version");
    shot.bytes = request.body.toStdString();
    if (!snapshotScript.empty()) {
        const ScriptedReply scripted = snapshotScript.front();
        snapshotScript.pop_front();
        feedbackSnapshots_.push_back(std::move(shot));
        keepFeedbackBounded();
        return Reply { scripted.status, scripted.body.empty() ? R"({"error":"scripted"})" : scripted.body };
    }
    if (shot.app.empty())
        return Reply { 400, R"({"error":"X-App is required"})" };
    shot.id = randomText("", 12);
    const std::string id = shot.id;
    feedbackSnapshots_.push_back(std::move(shot));
    keepFeedbackBounded();
    return Reply { 200, nlohmann::json { { "id", id } }.dump() };
}

} // namespace kovra::cloud
