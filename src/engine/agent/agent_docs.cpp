#include "engine/agent/agent_docs.h"

#include "engine/agent/agent_elements.h"
#include "engine/agent/agent_verbs.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kovra {

namespace {

using json = nlohmann::json;

std::optional<std::string> textArg(const json& args, const char* key)
{
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

bool boolArg(const json& args, const char* key)
{
    const auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

AgentDocs::AgentDocs(Services services)
    : services_(std::move(services))
{
    if (!services_.log)
        services_.log = [](const std::string&) {};
    if (!services_.background)
        services_.background = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
}

std::optional<AgentResponse> AgentDocs::automationRefusal(int status, const std::string& bundle)
{
    switch (status) {
    case 0:
        return std::nullopt;
    case -1744:
        return AgentResponse::fail(403,
            "Kovra has not been allowed to control " + bundle
                + " yet. ask true asks the person at this computer once (a dialog on its screen)",
            { { "automation", "not-asked" } });
    case -1743:
        return AgentResponse::fail(403,
            "Kovra is not allowed to control " + bundle
                + ": the person at this computer said no when asked; only they can allow it again",
            { { "automation", "denied" } });
    case -600:
        return AgentResponse::fail(404, bundle + " is not running");
    default:
        return AgentResponse::fail(500,
            "could not check whether Kovra may control " + bundle + " (status " + std::to_string(status)
                + ")",
            { { "automation", "unknown" } });
    }
}

std::optional<AgentResponse> AgentDocs::automationGate(int32_t pid, const std::string& bundle, bool ask)
{
    const int status = services_.scripting->permission(pid, false);
    if (status == -1744 && ask) {
        bool start = false;
        {
            std::lock_guard guard(askLock_);
            start = asking_.insert(pid).second;
        }
        if (start)
            services_.background([this, pid, bundle] {
                const int answer = services_.scripting->permission(pid, true);
                services_.log("automation ask " + bundle + " \u2192 " + std::to_string(answer));
                std::lock_guard guard(askLock_);
                asking_.erase(pid);
            });
        return AgentResponse::fail(202,
            "The person at this computer is being asked on its screen whether Kovra may control " + bundle
                + ". Once someone answers, call again without ask; nothing was done",
            { { "automation", "asking" } });
    }
    return automationRefusal(status, bundle);
}

AgentResponse AgentDocs::aeFailure(
    const platform::ScriptReply& result, const std::string& doing, const std::string& bundle)
{
    if (result.error == -1743 || result.error == -1744)
        return *automationRefusal(result.error, bundle);
    // "aeError" is the reply's key agents read the error number by: kept as they speak it.
    json extra = { { "aeError", result.error } };
    if (!result.errorText.empty())
        extra["appMessage"] = result.errorText;
    const std::string head = doing + " failed: ";
    switch (result.error) {
    case -1728:
        return AgentResponse::fail(
            404, head + "no such document in " + bundle + " (kovra_doc_list names them)", extra);
    case -1713:
        return AgentResponse::fail(409,
            head + bundle
                + " needed to show something to finish (for example a Save panel for a document that has "
                  "never "
                  "been saved), which Kovra never allows in the background; a path may help",
            extra);
    case -1712:
        extra["unconfirmed"] = true;
        return AgentResponse::fail(504,
            head + bundle
                + " did not answer in time; the outcome is unknown, so check with kovra_doc_list before "
                  "trying again",
            extra);
    case -1708:
        return AgentResponse::fail(409,
            head + bundle + " does not accept " + doing
                + " through its scripting interface; use kovra_menu or the window's own controls",
            extra);
    case -609:
    case -600:
        return AgentResponse::fail(404, head + bundle + " is not running", extra);
    default:
        return AgentResponse::fail(
            409, head + "the scripting interface answered error " + std::to_string(result.error), extra);
    }
}

bool AgentDocs::resolvesInto(const std::filesystem::path& path, const std::filesystem::path& folder)
{
    std::error_code ec;
    const auto target = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        return true; // cannot tell: refuse
    auto base = std::filesystem::weakly_canonical(folder, ec);
    if (ec)
        return true;
    const auto t = target.lexically_normal().string();
    const auto b = base.lexically_normal().string();
    return t == b || t.rfind(b.back() == '/' ? b : b + "/", 0) == 0;
}

AgentResponse AgentDocs::docList(const json& args)
{
    const auto target = services_.target ? services_.target(args) : std::nullopt;
    if (!target)
        return AgentResponse::fail(404, AgentElements::noAppText());
    const auto [pid, bundle] = *target;
    if (auto gate = automationGate(pid, bundle, boolArg(args, "ask")))
        return *gate;
    const double timeout = AgentVerbs::actTimeout(args);
    auto& s = *services_.scripting;
    const auto names = s.documentNames(pid, timeout);
    if (names.error == -1728)
        return AgentResponse::ok({ { "bundle", bundle }, { "documents", json::array() } });
    if (names.error)
        return aeFailure(names, "list", bundle);
    json documents = json::array();
    for (const auto& name : names.names) {
        if (std::count(names.names.begin(), names.names.end(), name) >= 2) {
            documents.push_back({ { "name", name }, { "duplicateName", true } });
            continue;
        }
        json entry = { { "name", name } };
        if (const auto m = s.modified(pid, name, timeout); !m.error && m.flag)
            entry["modified"] = *m.flag;
        documents.push_back(entry);
    }
    return AgentResponse::ok({ { "bundle", bundle }, { "documents", documents } });
}

AgentResponse AgentDocs::docSave(const json& args)
{
    const auto target = services_.target ? services_.target(args) : std::nullopt;
    if (!target)
        return AgentResponse::fail(404, AgentElements::noAppText());
    const auto [pid, bundle] = *target;
    if (auto gate = automationGate(pid, bundle, boolArg(args, "ask")))
        return *gate;
    const double timeout = AgentVerbs::actTimeout(args);
    auto& s = *services_.scripting;
    auto document = textArg(args, "document");
    if (document && document->empty())
        document.reset();
    const auto named = s.documentName(pid, document, timeout);
    if (named.error)
        return aeFailure(named, "save", bundle);
    if (named.names.empty() || named.names.front().empty())
        return AgentResponse::fail(404, bundle + " did not name the document");
    const std::string name = named.names.front();
    const auto all = s.documentNames(pid, timeout);
    if (!all.error && std::count(all.names.begin(), all.names.end(), name) >= 2)
        return AgentResponse::fail(409,
            bundle + " has more than one document named \"" + name + "\", so Kovra cannot tell which to save",
            { { "duplicateName", true } });
    std::optional<std::filesystem::path> to;
    if (const auto path = textArg(args, "path"); path && !path->empty()) {
        if (path->front() != '/')
            return AgentResponse::fail(400, "path must be absolute");
        if (!services_.protectedFolder.empty() && resolvesInto(*path, services_.protectedFolder))
            return AgentResponse::fail(403,
                "Kovra never saves into " + services_.protectedFolder.string()
                    + ", the folder of the person's agent switches and token; choose a path elsewhere");
        std::error_code ec;
        if (std::filesystem::symlink_status(*path, ec).type() != std::filesystem::file_type::not_found && !ec
            && !boolArg(args, "replace"))
            return AgentResponse::fail(
                409, *path + " already exists; replace true overwrites it", { { "exists", true } });
        to = std::filesystem::path(*path);
    }
    const auto before = s.modified(pid, name, timeout);
    // -1: not reported; 0 or 1: the flag.
    const int modifiedBefore = before.error || !before.flag ? -1 : int(*before.flag);
    const std::string frontBefore = services_.frontmostBundle ? services_.frontmostBundle() : "";
    const auto start = std::filesystem::file_time_type::clock::now();
    const auto saved = s.save(pid, name, to, timeout);
    const std::string frontAfter = services_.frontmostBundle ? services_.frontmostBundle() : "";
    services_.log("doc save " + bundle + " \u2192 " + std::to_string(saved.error));
    const json focus = { { "frontmostBefore", frontBefore }, { "frontmostAfter", frontAfter },
        { "focusChanged", frontBefore != frontAfter } };
    if (saved.error) {
        auto failure = aeFailure(saved, "save", bundle);
        failure.json.update(focus);
        return failure;
    }
    const std::string nameAfter = to ? to->filename().string() : name;
    const auto after = s.modified(pid, nameAfter, timeout);
    const int modifiedAfter = after.error || !after.flag ? -1 : int(*after.flag);
    json out = { { "bundle", bundle }, { "document", nameAfter } };
    out.update(focus);
    if (modifiedBefore >= 0)
        out["modifiedBefore"] = modifiedBefore == 1;
    if (modifiedAfter >= 0)
        out["modified"] = modifiedAfter == 1;
    bool verified = modifiedAfter == 0;
    if (to) {
        std::error_code ec;
        const auto written = std::filesystem::last_write_time(*to, ec);
        const bool fileWritten = !ec && written >= start - std::chrono::seconds(1);
        out["fileWritten"] = fileWritten;
        verified = verified && fileWritten;
    } else if (modifiedBefore == 0) {
        out["alreadySaved"] = true;
        out["note"] = "the document had no unsaved changes before the save, so there was nothing to prove";
        verified = false;
    }
    if (modifiedAfter < 0)
        out["note"] = "the save was accepted, but " + bundle
            + " did not report whether unsaved changes remain; check the file";
    out["verified"] = verified;
    return AgentResponse::ok(out);
}

} // namespace kovra
