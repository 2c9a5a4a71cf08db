#include "engine/agent/agent_http.h"

#include "parlane/datastream/stream_readers.h"

#include <QByteArray>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace kovra {

namespace {

constexpr std::string_view kBlank = "\r\n\r\n";

// Lines of the header block (before the first blank line), split at "\r\n".
std::vector<std::string> headerLines(std::string_view block)
{
    // Bad UTF-8 sequences become U+FFFD, as a lenient decoder reads them.
    const std::string text = QString::fromUtf8(block.data(), qsizetype(block.size())).toStdString();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find("\r\n", start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    return lines;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string lower(std::string text)
{
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// A line split at its first ":" into two non-empty parts.
std::optional<std::pair<std::string, std::string>> headerParts(const std::string& line)
{
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= line.size())
        return std::nullopt;
    return std::pair { line.substr(0, colon), line.substr(colon + 1) };
}

// A decimal with an optional sign, whole; none otherwise. Past the range of long long it
// saturates (a length that can never complete, or none).
std::optional<long long> decimal(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    std::size_t i = text[0] == '+' || text[0] == '-' ? 1 : 0;
    if (i == text.size())
        return std::nullopt;
    for (std::size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9')
            return std::nullopt;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return value;
}

} // namespace

AgentResponse AgentResponse::ok(nlohmann::json json)
{
    AgentResponse r;
    r.json = json.is_object() ? std::move(json) : nlohmann::json::object();
    r.json["ok"] = true;
    return r;
}

AgentResponse AgentResponse::fail(int status, const std::string& reason, nlohmann::json extra)
{
    AgentResponse r;
    r.status = status;
    r.json = extra.is_object() ? std::move(extra) : nlohmann::json::object();
    r.json["ok"] = false;
    r.json["reason"] = reason;
    return r;
}

std::string AgentResponse::data() const
{
    try {
        // nlohmann's objects keep their keys sorted; invalid UTF-8 in a text throws.
        return json.dump();
    } catch (const std::exception&) {
        return "{}";
    }
}

namespace AgentHttp {

bool claims(std::string_view data)
{
    const std::string_view head = data.substr(0, 64);
    if (!parlane::isValidUtf8(QByteArray(head.data(), qsizetype(head.size()))))
        return false;
    return head.starts_with("GET /agent/v1/") || head.starts_with("POST /agent/v1/");
}

std::optional<std::size_t> expectedLength(std::string_view data)
{
    const auto blank = data.find(kBlank);
    if (blank == std::string_view::npos)
        return std::nullopt;
    long long body = 0;
    const auto lines = headerLines(data.substr(0, blank));
    for (const auto& line : lines) {
        const auto parts = headerParts(line);
        if (!parts || lower(parts->first) != "content-length")
            continue;
        body = decimal(trimmed(parts->second)).value_or(0);
    }
    const std::size_t head = blank + kBlank.size();
    // Checked: a declared length that would pass the buffer limit can never complete, and a
    // negative one counts as none (the header block alone).
    if (body < 0)
        body = 0;
    if (static_cast<unsigned long long>(body) > kMaxRequestBytes)
        return SIZE_MAX;
    return head + std::size_t(body);
}

std::optional<std::string> lengthFault(std::string_view data)
{
    const auto blank = data.find(kBlank);
    if (blank == std::string_view::npos)
        return std::nullopt;
    std::optional<std::string> seen;
    for (const auto& line : headerLines(data.substr(0, blank))) {
        const auto parts = headerParts(line);
        if (!parts || lower(parts->first) != "content-length")
            continue;
        const std::string value = trimmed(parts->second);
        // One or more digits, nothing else: a sign, an exponent or a space inside is no length.
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
            return std::string("unreadable Content-Length (it must be decimal digits)");
        if (seen && *seen != value)
            return std::string("two different Content-Length values");
        seen = value;
    }
    return std::nullopt;
}

std::optional<AgentRequest> parse(std::string_view data)
{
    const auto blank = data.find(kBlank);
    if (blank == std::string_view::npos)
        return std::nullopt;
    const auto lines = headerLines(data.substr(0, blank));
    std::vector<std::string> words;
    {
        const std::string& first = lines.front();
        std::size_t i = 0;
        while (i < first.size()) {
            const auto end = first.find(' ', i);
            const auto word = first.substr(i, end == std::string::npos ? std::string::npos : end - i);
            if (!word.empty())
                words.push_back(word);
            if (end == std::string::npos)
                break;
            i = end + 1;
        }
    }
    if (words.size() < 2)
        return std::nullopt;
    AgentRequest request;
    request.method = words[0];
    request.path = words[1].substr(0, words[1].find('?'));
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (const auto parts = headerParts(lines[i]))
            request.headers[lower(parts->first)] = trimmed(parts->second);
    request.body = std::string(data.substr(blank + kBlank.size()));
    return request;
}

std::string phrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

namespace {
std::string framed(int status, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + phrase(status)
        + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
}
} // namespace

std::string httpBytes(const AgentResponse& response)
{
    return framed(response.status, response.data());
}

std::string hookReply(bool accepted)
{
    return framed(accepted ? 200 : 400, accepted ? "{\"ok\":true}" : "{\"ok\":false}");
}

bool constantTimeEqual(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<AgentResponse> admit(const AgentRequest& request, bool enabled, const std::string& token,
    const std::string& switchPath, const std::string& tokenPath)
{
    const auto header = request.headers.find("x-kovra-agent-token");
    if (header == request.headers.end() || header->second.empty())
        return AgentResponse::fail(
            401, "missing X-Kovra-Agent-Token (read it from " + tokenPath + " on this computer)");
    // An empty token (it could not be made) never admits.
    if (token.empty() || !constantTimeEqual(header->second, token))
        return AgentResponse::fail(401, "wrong token (it changes every launch)");
    if (!enabled)
        return AgentResponse::fail(
            403, "agent verbs are off on this computer (" + switchPath + " needs {\"enabled\": true})");
    return std::nullopt;
}

} // namespace AgentHttp

} // namespace kovra
