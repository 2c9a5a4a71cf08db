// The feedback service's report and snapshot routes: "/report" keeps the report and answers a
// reference code, "/screenshot" keeps the picture and answers its id (GET "/screenshot/<id>" gives
// it back). Tests script the next answers (413, 408, 500 …) through `reportScript` and
// `snapshotScript`; what arrives is recorded either way.
#include "cloud_server.h"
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

template <typename T> void keepLast(std::deque<T>& list, std::size_t count)
{
    while (list.size() > count)
        list.pop_front();
}

} // namespace

std::optional<CloudServer::Reply> CloudServer::feedbackRoute(const HttpRequest& request)
{
    const std::string& path = request.path;
    if (path.starts_with("/screenshot/") && request.method == "GET") {
        const std::string id = path.substr(12);
        for (const auto& shot : feedbackSnapshots_)
            if (shot.id == id)
                return Reply { 200, shot.bytes, shot.contentType };
        return Reply { 404, R"({"error":"not found"})" };
    }
    if (path != "/report" && path != "/screenshot")
        return std::nullopt;
    if (request.method != "POST")
        return Reply { 405, R"({"error":"method not allowed"})" };
    if (path == "/report") {
        const std::string key = request.header("x-fb-key");
        if (key.empty() || (!feedbackIngestKey.empty() && key != feedbackIngestKey))
            return Reply { 401, R"({"error":"unauthorized"})" };
        FeedbackReport report;
        report.body = request.body.toStdString();
        report.contentType = request.header("content-type");
        if (!reportScript.empty()) {
            const ScriptedReply scripted = reportScript.front();
            reportScript.pop_front();
            feedbackReports_.push_back(std::move(report));
            keepLast(feedbackReports_, 100);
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
        keepLast(feedbackReports_, 100);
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
        keepLast(feedbackSnapshots_, 20);
        return Reply { scripted.status, scripted.body.empty() ? R"({"error":"scripted"})" : scripted.body };
    }
    if (shot.app.empty())
        return Reply { 400, R"({"error":"X-App is required"})" };
    shot.id = randomText("", 12);
    const std::string id = shot.id;
    feedbackSnapshots_.push_back(std::move(shot));
    keepLast(feedbackSnapshots_, 20);
    return Reply { 200, nlohmann::json { { "id", id } }.dump() };
}

} // namespace kovra::cloud
