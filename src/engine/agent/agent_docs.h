// The document verbs: doc/list (a program's open documents, by name, with their unsaved-changes
// flag) and doc/save (one document in place or to an absolute path, then verified), through the
// program's scripting interface, never the pointer or keyboard. The automation gate asks the
// system at most once at a time per process for the person's approval. A save never goes into
// the folder of the person's switch file and the agent token. Runs on the request's thread.
#pragma once

#include "engine/agent/agent_http.h"
#include "platform/document_scripting.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kovra {

class AgentDocs {
public:
    struct Services {
        std::shared_ptr<platform::DocumentScripting> scripting;
        std::function<std::optional<std::pair<int32_t, std::string>>(const nlohmann::json&)> target;
        std::function<std::string()> frontmostBundle;
        std::function<void(const std::string&)> log;
        /// Runs the approval ask off the request's thread.
        std::function<void(std::function<void()>)> background;
        /// The folder of the switch file and token; saves resolving into it are refused.
        std::filesystem::path protectedFolder;
    };

    explicit AgentDocs(Services services);

    AgentResponse docList(const nlohmann::json& args);
    AgentResponse docSave(const nlohmann::json& args);

    /// None when events may be sent; else the answer (202 while the person is being asked).
    std::optional<AgentResponse> automationGate(int32_t pid, const std::string& bundle, bool ask);
    static std::optional<AgentResponse> automationRefusal(int status, const std::string& bundle);
    static AgentResponse aeFailure(
        const platform::ScriptReply& result, const std::string& doing, const std::string& bundle);
    /// Whether `path` resolves (links followed as far as they exist) into `folder`.
    static bool resolvesInto(const std::filesystem::path& path, const std::filesystem::path& folder);

private:
    Services services_;
    std::mutex askLock_;
    std::set<int32_t> asking_;
};

} // namespace kovra
