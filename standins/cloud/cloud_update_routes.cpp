// The update feed: "/<app key>/appcast.json" answers the feed record a test set (or the program's
// update folder holds), "/updates/<name>" the archives it names, with the faults a test scripts.
#include "cloud_server.h"
#include "http_request.h"

#include <fstream>
#include <sstream>

namespace kovra::cloud {

using zadivur_server::HttpRequest;

namespace {

bool plainFileName(const std::string& name)
{
    if (name.empty() || name.front() == '.' || name.size() > 200)
        return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
                || c == '-' || c == '_'))
            return false;
    }
    return true;
}

std::optional<std::string> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

std::optional<CloudServer::Reply> CloudServer::updateRoute(const HttpRequest& request)
{
    const std::string& path = request.path;
    constexpr std::string_view feedName = "/appcast.json";
    const bool feed = path.size() > feedName.size() + 1
        && path.compare(path.size() - feedName.size(), feedName.size(), feedName) == 0
        && path.find('/', 1) == path.size() - feedName.size();
    const bool archive = path.rfind("/updates/", 0) == 0;
    if (!feed && !archive)
        return std::nullopt;
    if (request.method != "GET")
        return Reply { 405, R"({"error":"method not allowed"})" };
    if (feed) {
        ++updateFeedReads;
        if (updateFeed)
            return Reply { 200, updateFeed->dump() };
        if (!updateFolder.empty()) {
            if (auto text = readFile(updateFolder + "/appcast.json"))
                return Reply { 200, *text };
        }
        return Reply { 404, R"({"error":"no feed"})" };
    }
    const std::string name = path.substr(9);
    if (!plainFileName(name))
        return Reply { 404, R"({"error":"no such archive"})" };
    ++archiveDownloads;
    Reply reply;
    reply.contentType = "application/zip";
    reply.delayMs = archiveDelayMs;
    reply.silent = archiveSilent;
    if (archiveStatus != 0)
        return Reply { archiveStatus, R"({"error":"refused"})" };
    if (const auto it = updateArchives.find(name); it != updateArchives.end()) {
        reply.body = it->second;
        return reply;
    }
    if (!updateFolder.empty()) {
        if (auto bytes = readFile(updateFolder + "/" + name)) {
            reply.body = std::move(*bytes);
            return reply;
        }
    }
    return Reply { 404, R"({"error":"no such archive"})" };
}

} // namespace kovra::cloud
