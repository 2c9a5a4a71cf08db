#include "engine/agent/claude_relay.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

namespace kovra {
namespace {

std::string trimRelayText(const std::string& s)
{
    const char* blanks = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string readHead(const std::filesystem::path& file, int64_t from, int64_t maxBytes, bool& opened)
{
    std::ifstream in(file, std::ios::binary);
    opened = static_cast<bool>(in);
    if (!opened || maxBytes <= 0)
        return {};
    in.seekg(from);
    std::string bytes(static_cast<std::size_t>(maxBytes), '\0');
    in.read(bytes.data(), maxBytes);
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

// The offset of the first newline byte at or after `from`, read in steps up to `size`.
std::optional<int64_t> newlineFrom(const std::filesystem::path& file, int64_t from, int64_t size)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    in.seekg(from);
    std::string chunk(65'536, '\0');
    for (int64_t at = from; at < size && in;) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0));
        if (got == 0)
            break;
        if (const auto newline = std::string_view(chunk.data(), got).find('\n');
            newline != std::string_view::npos)
            return at + static_cast<int64_t>(newline);
        at += static_cast<int64_t>(got);
    }
    return std::nullopt;
}

// Each piece between newlines that parses as a JSON object.
std::vector<nlohmann::json> jsonLines(const std::string& bytes)
{
    std::vector<nlohmann::json> records;
    std::size_t start = 0;
    while (start < bytes.size()) {
        auto end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        if (end > start) {
            auto parsed = nlohmann::json::parse(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                bytes.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
            if (parsed.is_object())
                records.push_back(std::move(parsed));
        }
        start = end + 1;
    }
    return records;
}

std::optional<std::string> textMember(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Whether the real path of `file` (links followed) lies inside the root's real path.
bool insideRoot(const std::filesystem::path& file)
{
    std::error_code ec;
    const auto root = std::filesystem::canonical(ClaudeRelay::projectsRoot(), ec);
    if (ec)
        return false;
    const auto real = std::filesystem::canonical(file, ec);
    const std::string rootText = root.string() + "/";
    return !ec && real.string().compare(0, rootText.size(), rootText) == 0;
}

double secondsSince1970(const std::filesystem::file_time_type& t)
{
    const auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

} // namespace

std::filesystem::path ClaudeRelay::projectsRoot()
{
    const char* root = std::getenv("KOVRA_CLAUDE_ROOT");
    if (root && *root)
        return root;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".claude" / "projects";
}

std::string ClaudeRelay::shortProject(const std::string& folder)
{
    for (const char* marker : { "-Developer-", "-Documents-" }) {
        auto at = folder.find(marker);
        if (at != std::string::npos)
            return folder.substr(at + std::string(marker).size());
    }
    return folder;
}

std::optional<nlohmann::json> ClaudeRelay::parseLine(const nlohmann::json& record)
{
    auto type = textMember(record, "type");
    if (!type)
        return std::nullopt;
    if (*type == "custom-title" || *type == "ai-title") {
        auto text = textMember(record, *type == "custom-title" ? "customTitle" : "aiTitle");
        if (!text)
            return std::nullopt;
        return nlohmann::json { { "role", "title" }, { "text", *text } };
    }
    if (*type != "user" && *type != "assistant")
        return std::nullopt;
    auto message = record.find("message");
    if (message == record.end() || !message->is_object())
        return std::nullopt;
    auto role = textMember(*message, "role");
    if (!role)
        return std::nullopt;
    auto content = message->find("content");
    if (content == message->end())
        return std::nullopt;
    if (content->is_string()) {
        auto text = trimRelayText(content->get<std::string>());
        if (text.empty())
            return std::nullopt;
        return nlohmann::json { { "role", *role }, { "text", text } };
    }
    if (!content->is_array())
        return std::nullopt;
    std::string joined;
    std::optional<std::string> tool;
    for (const auto& block : *content) {
        if (!block.is_object())
            continue;
        auto kind = textMember(block, "type");
        if (kind == "text")
            joined += textMember(block, "text").value_or("");
        else if (kind == "tool_use" && !tool)
            tool = textMember(block, "name");
    }
    joined = trimRelayText(joined);
    if (!joined.empty())
        return nlohmann::json { { "role", *role }, { "text", joined } };
    if (tool)
        return nlohmann::json { { "role", *role }, { "tool", *tool } };
    return std::nullopt;
}

std::optional<std::string> ClaudeRelay::sessionTitle(const std::filesystem::path& file)
{
    bool opened = false;
    const std::string bytes = readHead(file, 0, 98'304, opened);
    if (!opened)
        return std::nullopt;
    std::optional<std::string> custom, ai, prompt;
    for (const auto& record : jsonLines(bytes)) {
        auto type = textMember(record, "type");
        if (type == "custom-title")
            custom = textMember(record, "customTitle");
        else if (type == "ai-title")
            ai = textMember(record, "aiTitle");
        else if (type == "user" && !prompt) {
            auto event = parseLine(record);
            if (event && event->value("role", "") == "user" && event->contains("text"))
                prompt = (*event)["text"].get<std::string>();
        }
    }
    std::optional<std::string> title = custom ? custom : ai;
    if (!title && prompt) {
        // The first 80 characters, not cutting a UTF-8 sequence.
        std::size_t bytesUsed = 0;
        for (int chars = 0; bytesUsed < prompt->size() && chars < 80; ++chars) {
            ++bytesUsed;
            while (bytesUsed < prompt->size()
                && (static_cast<unsigned char>((*prompt)[bytesUsed]) & 0xC0) == 0x80)
                ++bytesUsed;
        }
        title = prompt->substr(0, bytesUsed);
    }
    if (title && title->empty())
        return std::nullopt;
    return title;
}

std::vector<ClaudeRelay::SessionInfo> ClaudeRelay::listSessions(int limit)
{
    struct Found {
        std::string folder;
        std::filesystem::path file;
        double mtime;
        int64_t size;
    };
    std::vector<Found> found;
    std::error_code ec;
    const auto root = projectsRoot();
    std::filesystem::directory_iterator folders(root, ec), end;
    for (int budget = 10'000; !ec && folders != end && budget > 0; folders.increment(ec), --budget) {
        std::error_code fec;
        if (!folders->is_directory(fec))
            continue;
        std::filesystem::directory_iterator files(folders->path(), fec);
        for (int fileBudget = 10'000; !fec && files != end && fileBudget > 0;
             files.increment(fec), --fileBudget) {
            const auto& path = files->path();
            std::error_code aec;
            if (path.extension() != ".jsonl" || files->is_directory(aec))
                continue;
            const auto time = files->last_write_time(aec);
            const double mtime = aec ? 0 : secondsSince1970(time);
            aec.clear();
            const auto size = files->file_size(aec);
            found.push_back(
                { folders->path().filename().string(), path, mtime, aec ? 0 : static_cast<int64_t>(size) });
        }
    }
    std::stable_sort(
        found.begin(), found.end(), [](const Found& a, const Found& b) { return a.mtime > b.mtime; });
    std::vector<SessionInfo> sessions;
    const std::size_t lookAt = std::min(found.size(), static_cast<std::size_t>(std::max(limit, 0)) * 3);
    for (std::size_t i = 0; i < lookAt && sessions.size() < static_cast<std::size_t>(std::max(limit, 0));
         ++i) {
        const auto& f = found[i];
        // A link (of the file or of its folder) leading out of the root is passed over: its
        // title would show a line of a file the relay never reads.
        if (f.size <= 200 || !insideRoot(f.file))
            continue;
        sessions.push_back({ f.folder + "/" + f.file.filename().string(),
            sessionTitle(f.file).value_or(f.file.stem().string()), shortProject(f.folder), f.mtime, f.size });
    }
    return sessions;
}

std::optional<std::filesystem::path> ClaudeRelay::resolve(const std::string& id)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= id.size()) {
        auto slash = id.find('/', start);
        if (slash == std::string::npos)
            slash = id.size();
        if (slash > start)
            parts.push_back(id.substr(start, slash - start));
        start = slash + 1;
    }
    if (parts.size() != 2)
        return std::nullopt;
    static const std::string allowed = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_";
    for (const auto& part : parts) {
        if (part.front() == '.' || part.find_first_not_of(allowed) != std::string::npos)
            return std::nullopt;
    }
    if (parts[1].size() < 6 || parts[1].compare(parts[1].size() - 6, 6, ".jsonl") != 0)
        return std::nullopt;
    // Real paths on both sides, so a link inside the root cannot lead outside it.
    std::error_code ec;
    const auto root = std::filesystem::canonical(projectsRoot(), ec);
    if (ec)
        return std::nullopt;
    const auto file = std::filesystem::canonical(projectsRoot() / parts[0] / parts[1], ec);
    if (ec || !std::filesystem::is_regular_file(file, ec))
        return std::nullopt;
    const std::string rootText = root.string() + "/";
    if (file.string().compare(0, rootText.size(), rootText) != 0)
        return std::nullopt;
    return file;
}

std::optional<ClaudeRelay::Tail> ClaudeRelay::tail(const std::string& id, int64_t from, int64_t maxBytes)
{
    auto file = resolve(id);
    if (!file)
        return std::nullopt;
    std::error_code ec;
    const auto rawSize = std::filesystem::file_size(*file, ec);
    const int64_t size = ec ? 0 : static_cast<int64_t>(rawSize);
    const int64_t startAt = (from < 1 || from > size) ? 0 : from;
    bool opened = false;
    const std::string bytes = readHead(*file, startAt, maxBytes, opened);
    if (!opened)
        return std::nullopt;
    Tail result;
    result.size = size;
    if (bytes.empty()) {
        result.next = startAt;
        result.eof = true;
        return result;
    }
    const auto lastNewline = bytes.rfind('\n');
    if (lastNewline == std::string::npos) {
        const int64_t readTo = startAt + static_cast<int64_t>(bytes.size());
        // A whole read without a line end: a line this long could never be delivered, so once it
        // is complete it is passed over instead of holding the viewer at it for good.
        if (static_cast<int64_t>(bytes.size()) >= maxBytes)
            if (const auto end = newlineFrom(*file, readTo, size)) {
                result.next = *end + 1;
                result.skipped = result.next - startAt;
                result.eof = result.next >= size;
                return result;
            }
        result.next = startAt;
        result.eof = readTo >= size;
        return result;
    }
    for (const auto& record : jsonLines(bytes.substr(0, lastNewline + 1))) {
        if (auto event = parseLine(record))
            result.events.push_back(std::move(*event));
    }
    result.next = startAt + static_cast<int64_t>(lastNewline + 1);
    result.eof = result.next >= size;
    return result;
}

} // namespace kovra
