#include "engine/agent/agent_audit.h"

#include "engine/agent/agent_presence.h"
#include "platform/paths.h"

#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra {

namespace {

const std::set<std::int64_t>& commandKeys()
{
    static const std::set<std::int64_t> keys { 36, 48, 51, 53, 117, 115, 119, 116, 121, 123, 124, 125, 126,
        76, 122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111 };
    return keys;
}

const std::set<std::string>& rolesWithNames()
{
    static const std::set<std::string> roles { "AXButton", "AXMenuBarItem", "AXCheckBox", "AXRadioButton",
        "AXPopUpButton", "AXMenuButton", "AXDisclosureTriangle", "AXIncrementor", "AXSlider", "AXColorWell" };
    return roles;
}

std::int64_t utf16Length(const std::string& text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size())).size();
}

// 2025-03-04T09:15:02.123+01:00 (Z at offset zero).
std::string isoTime(std::chrono::system_clock::time_point at)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    const std::time_t seconds = std::time_t(ms / 1000);
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char head[32];
    std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &local);
    char text[96];
    const long offset = local.tm_gmtoff;
    if (offset == 0) {
        std::snprintf(text, sizeof text, "%s.%03dZ", head, int(ms % 1000));
    } else {
        const long a = offset < 0 ? -offset : offset;
        std::snprintf(text, sizeof text, "%s.%03d%c%02ld:%02ld", head, int(ms % 1000), offset < 0 ? '-' : '+',
            a / 3600, (a % 3600) / 60);
    }
    return text;
}

std::string dumpEscaped(const nlohmann::json& object)
{
    std::string text;
    try {
        text = object.dump();
    } catch (const std::exception&) {
        return "{}";
    }
    // The platform's JSON writer escapes forward slashes; they occur only inside strings.
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '/')
            out += "\\/";
        else
            out += c;
    }
    return out;
}

// Opens the log for appending, never through a link, and makes it owner-only through the
// descriptor; -1 when it is not a regular file of ours or cannot be made private.
int openPrivate(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    if ((st.st_mode & 0777) != 0600
        && (::fchmod(fd, 0600) != 0 || ::fstat(fd, &st) != 0 || (st.st_mode & 0777) != 0600)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

AgentAudit& AgentAudit::shared()
{
    static AgentAudit audit(platform::Paths::logs() / "agent-actions.jsonl",
        [] { return AgentSwitch::flag(AgentSwitch::read(), "auditNames"); });
    return audit;
}

AgentAudit::AgentAudit(std::filesystem::path file, std::function<bool()> names)
    : file_(std::move(file))
    , names_(std::move(names))
{
    writer_ = std::thread([this] { run(); });
}

AgentAudit::~AgentAudit()
{
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        held_ = false;
    }
    wake_.notify_all();
    writer_.join();
}

std::string AgentAudit::cutCharacters(const std::string& text, std::size_t count)
{
    const QString s = QString::fromUtf8(text.data(), qsizetype(text.size()));
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, s);
    std::size_t n = 0;
    qsizetype end = 0;
    while (n < count) {
        const qsizetype next = graphemes.toNextBoundary();
        if (next < 0)
            return s.toStdString();
        end = next;
        ++n;
    }
    return s.left(end).toStdString();
}

nlohmann::json AgentAudit::scalar(const nlohmann::json& value)
{
    if (value.is_string())
        return cutCharacters(value.get<std::string>(), 120);
    if (value.is_number() || value.is_boolean())
        return value;
    if (value.is_array()) {
        bool texts = true;
        for (const auto& item : value)
            texts = texts && item.is_string();
        if (!texts)
            return "<list>";
        nlohmann::json out = nlohmann::json::array();
        for (std::size_t i = 0; i < value.size() && i < 8; ++i)
            out.push_back(cutCharacters(value[i].get<std::string>(), 60));
        return out;
    }
    if (value.is_object())
        return "<object>";
    return "<value>";
}

std::pair<std::string, std::string> AgentAudit::safeLabel(const nlohmann::json& element, bool names)
{
    const auto role = element.value("role", nlohmann::json());
    if (!names || !role.is_string() || !rolesWithNames().count(role.get<std::string>()))
        return { "", "withheld" };
    for (const char* key : { "title", "description", "identifier" }) {
        const auto it = element.find(key);
        if (it != element.end() && it->is_string() && !it->get<std::string>().empty())
            return { cutCharacters(it->get<std::string>(), 40), key };
    }
    return { "", "none" };
}

bool AgentAudit::loggableKey(std::int64_t code, const std::vector<std::string>& mods)
{
    if (commandKeys().count(code))
        return true;
    for (auto mod : mods) {
        for (auto& c : mod)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        if (mod == "cmd" || mod == "command" || mod == "ctrl" || mod == "control")
            return true;
    }
    return false;
}

std::string AgentAudit::line(const std::string& verb, const nlohmann::json& args, int status,
    const nlohmann::json& reply, std::chrono::system_clock::time_point at, bool names)
{
    const nlohmann::json body = args.is_object() ? args : nlohmann::json::object();
    nlohmann::json out = nlohmann::json::object();
    out["ts"] = isoTime(at);
    out["source"] = "agent-verbs";
    out["verb"] = verb;
    out["status"] = status;
    const auto ok = reply.is_object() ? reply.find("ok") : reply.end();
    out["ok"] = reply.is_object() && ok != reply.end() && ok->is_boolean() && ok->get<bool>();
    for (const char* key : { "bundle", "app", "pid", "path", "role", "action", "attribute", "x", "y",
             "windowId", "opId", "format", "index", "scope", "exact" })
        if (const auto it = body.find(key); it != body.end())
            out[key] = scalar(*it);
    if (const auto menu = body.find("menu"); menu != body.end() && menu->is_array()
        && std::all_of(menu->begin(), menu->end(), [](const auto& item) { return item.is_string(); })) {
        out["menu"] = menu->empty() ? std::string() : cutCharacters(menu->front().get<std::string>(), 40);
        out["menuDepth"] = menu->size();
    }
    for (const auto& [key, count] : { std::pair { "text", "textChars" }, std::pair { "value", "valueChars" },
             std::pair { "label", "labelQueryChars" } })
        if (const auto it = body.find(key); it != body.end() && it->is_string())
            out[count] = utf16Length(it->get<std::string>());
    if (const auto code = body.find("keyCode"); code != body.end() && code->is_number_integer()) {
        std::vector<std::string> mods;
        if (const auto m = body.find("mods"); m != body.end() && m->is_array()
            && std::all_of(m->begin(), m->end(), [](const auto& item) { return item.is_string(); }))
            for (const auto& item : *m)
                mods.push_back(item.get<std::string>());
        if (loggableKey(code->get<std::int64_t>(), mods)) {
            out["keyCode"] = code->get<std::int64_t>();
            nlohmann::json kept = nlohmann::json::array();
            for (std::size_t i = 0; i < mods.size() && i < 5; ++i)
                kept.push_back(cutCharacters(mods[i], 8));
            out["mods"] = kept;
        } else {
            out["keys"] = 1;
        }
    }
    if (reply.is_object()) {
        if (const auto element = reply.find("element"); element != reply.end() && element->is_object()) {
            const auto role = element->find("role");
            const auto [label, from] = safeLabel(*element, names);
            out["element"] = { { "role",
                                   role != element->end() && role->is_string()
                                       ? cutCharacters(role->get<std::string>(), 60)
                                       : std::string() },
                { "label", label }, { "labelFrom", from } };
        }
        for (const char* key : { "frontmostBefore", "frontmostAfter", "focusChanged", "elapsedMs", "replayed",
                 "bytes", "launchId", "matchedBy" })
            if (const auto it = reply.find(key); it != reply.end())
                out[key] = scalar(*it);
    }
    return dumpEscaped(out);
}

void AgentAudit::record(
    const std::string& verb, const nlohmann::json& args, int status, const nlohmann::json& reply)
{
    std::string text = line(verb, args, status, reply, std::chrono::system_clock::now(), names_ && names_());
    {
        std::lock_guard guard(lock_);
        if (pending_ >= kMaxPending) {
            ++dropped_;
            return;
        }
        ++pending_;
        if (dropped_ > 0) {
            auto object = nlohmann::json::parse(text, nullptr, false);
            if (object.is_object()) {
                object["droppedBefore"] = dropped_;
                text = dumpEscaped(object);
            }
            dropped_ = 0;
        }
        queue_.push_back(std::move(text));
    }
    wake_.notify_one();
}

void AgentAudit::drain()
{
    std::unique_lock guard(lock_);
    idle_.wait(guard, [&] { return pending_ == 0 || stopping_; });
}

void AgentAudit::holdWriterForTest(bool held)
{
    {
        std::lock_guard guard(lock_);
        held_ = held;
    }
    wake_.notify_all();
}

void AgentAudit::run()
{
    std::unique_lock guard(lock_);
    while (true) {
        wake_.wait(guard, [&] { return stopping_ || (!held_ && !queue_.empty()); });
        if (queue_.empty() && stopping_)
            break;
        std::string text = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        write(text + "\n", file_, kLimitBytes);
        guard.lock();
        --pending_;
        if (pending_ == 0)
            idle_.notify_all();
    }
    idle_.notify_all();
}

void AgentAudit::write(const std::string& text, const std::filesystem::path& file, std::uintmax_t limit)
{
    platform::Paths::ensurePrivateFolder(file.parent_path());
    int fd = openPrivate(file);
    if (fd < 0)
        return;
    struct stat st { };
    if (::fstat(fd, &st) == 0 && std::uintmax_t(st.st_size) > limit) {
        ::close(fd);
        // The older generation is replaced; the new file starts empty and owner-only.
        if (::rename(file.c_str(), (file.string() + ".1").c_str()) != 0)
            return;
        fd = openPrivate(file);
        if (fd < 0)
            return;
    }
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= std::size_t(n);
    }
    ::close(fd);
}

const std::set<std::string>& AgentAudit::namedRoles()
{
    return rolesWithNames();
}

} // namespace kovra
