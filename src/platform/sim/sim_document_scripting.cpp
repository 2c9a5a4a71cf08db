#include "platform/document_scripting.h"

#include <fstream>

namespace kovra::platform {

namespace {
ScriptReply failed(int error)
{
    ScriptReply r;
    r.error = error;
    return r;
}
} // namespace

int SimDocumentScripting::permission(int32_t pid, bool ask)
{
    std::lock_guard guard(lock_);
    const auto it = permission_.find(pid);
    if (it == permission_.end())
        return documents_.count(pid) ? 0 : -600;
    if (ask) {
        ++asks_;
        it->second.first = it->second.second;
    }
    return it->second.first;
}

ScriptReply SimDocumentScripting::documentNames(int32_t pid, double)
{
    std::lock_guard guard(lock_);
    events_.push_back("names " + std::to_string(pid));
    if (const auto e = eventError_.find(pid); e != eventError_.end() && e->second)
        return failed(e->second);
    const auto it = documents_.find(pid);
    if (it == documents_.end())
        return failed(-600);
    if (it->second.empty())
        return failed(-1728);
    ScriptReply r;
    for (const auto& d : it->second)
        r.names.push_back(d.name);
    return r;
}

ScriptReply SimDocumentScripting::documentName(
    int32_t pid, const std::optional<std::string>& document, double)
{
    std::lock_guard guard(lock_);
    events_.push_back("name " + std::to_string(pid) + " " + document.value_or("<front>"));
    if (const auto e = eventError_.find(pid); e != eventError_.end() && e->second)
        return failed(e->second);
    const auto it = documents_.find(pid);
    if (it == documents_.end())
        return failed(-600);
    for (const auto& d : it->second)
        if (!document || d.name == *document) {
            ScriptReply r;
            r.names = { d.name };
            return r;
        }
    return failed(-1728);
}

ScriptReply SimDocumentScripting::modified(int32_t pid, const std::string& document, double)
{
    std::lock_guard guard(lock_);
    events_.push_back("modified " + std::to_string(pid) + " " + document);
    for (const auto& d : documents_[pid])
        if (d.name == document) {
            ScriptReply r;
            r.flag = d.modified;
            return r;
        }
    return failed(-1728);
}

ScriptReply SimDocumentScripting::save(
    int32_t pid, const std::string& document, const std::optional<std::filesystem::path>& to, double)
{
    std::lock_guard guard(lock_);
    events_.push_back("save " + std::to_string(pid) + " " + document + (to ? " " + to->string() : ""));
    if (const auto e = eventError_.find(pid); e != eventError_.end() && e->second)
        return failed(e->second);
    for (auto& d : documents_[pid])
        if (d.name == document) {
            if (d.saveError)
                return failed(d.saveError);
            if (to) {
                std::ofstream(*to) << "saved " << d.name << "\n";
                d.name = to->filename().string();
            }
            if (d.savedClearsModified && d.modified)
                d.modified = false;
            return {};
        }
    return failed(-1728);
}

void SimDocumentScripting::setDocuments(int32_t pid, std::vector<Document> documents)
{
    std::lock_guard guard(lock_);
    documents_[pid] = std::move(documents);
}

void SimDocumentScripting::setPermission(int32_t pid, int status, int afterAsk)
{
    std::lock_guard guard(lock_);
    permission_[pid] = { status, afterAsk };
}

void SimDocumentScripting::setEventError(int32_t pid, int error)
{
    std::lock_guard guard(lock_);
    eventError_[pid] = error;
}

std::vector<std::string> SimDocumentScripting::events() const
{
    std::lock_guard guard(lock_);
    return events_;
}

int SimDocumentScripting::asks() const
{
    std::lock_guard guard(lock_);
    return asks_;
}

} // namespace kovra::platform
