// A running program's documents through its scripting interface (the Apple Events of the
// original): whether this app may control the program, the names of its open documents, a
// document's unsaved-changes flag, and saving one in place or to a path, each without showing
// the person anything. Error numbers are the scripting interface's (-1728 no such object, -1708
// not handled, -1712 time-out, -1713 needs the person, -1743/-1744 not allowed / not asked,
// -600 not running). Linux programs have no such interface: the desktop backend allows the check
// and answers -1708 to every event; the sim holds scripted programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

struct ScriptReply {
    int error = 0;
    std::string errorText;
    std::vector<std::string> names; // documentNames, name
    std::optional<bool> flag; // modified
};

class DocumentScripting {
public:
    virtual ~DocumentScripting() = default;
    /// 0 when this app may send events to the process; with `ask` the system may show its
    /// approval dialog and wait for the person (call it off the request's thread).
    virtual int permission(int32_t pid, bool ask) = 0;
    virtual ScriptReply documentNames(int32_t pid, double timeout) = 0;
    /// The name of the document called `document`, or of the front one when none.
    virtual ScriptReply documentName(int32_t pid, const std::optional<std::string>& document, double timeout)
        = 0;
    virtual ScriptReply modified(int32_t pid, const std::string& document, double timeout) = 0;
    virtual ScriptReply save(int32_t pid, const std::string& document,
        const std::optional<std::filesystem::path>& to, double timeout)
        = 0;
};

/// The desktop's: allowed, and -1708 (not handled) for every event.
std::shared_ptr<DocumentScripting> desktopDocumentScripting();

/// The sim: programs a test places with their documents.
class SimDocumentScripting final : public DocumentScripting {
public:
    struct Document {
        std::string name;
        std::optional<bool> modified; // none: not reported
        int saveError = 0; // what saving answers
        bool savedClearsModified = true;
    };
    int permission(int32_t pid, bool ask) override;
    ScriptReply documentNames(int32_t pid, double timeout) override;
    ScriptReply documentName(
        int32_t pid, const std::optional<std::string>& document, double timeout) override;
    ScriptReply modified(int32_t pid, const std::string& document, double timeout) override;
    ScriptReply save(int32_t pid, const std::string& document, const std::optional<std::filesystem::path>& to,
        double timeout) override;

    void setDocuments(int32_t pid, std::vector<Document> documents);
    /// The check's answer without asking, and after an ask (the person's answer).
    void setPermission(int32_t pid, int status, int afterAsk = 0);
    /// Every event of the process answers this error (0: none).
    void setEventError(int32_t pid, int error);
    std::vector<std::string> events() const;
    int asks() const;

private:
    mutable std::mutex lock_;
    std::map<int32_t, std::vector<Document>> documents_;
    std::map<int32_t, std::pair<int, int>> permission_;
    std::map<int32_t, int> eventError_;
    std::vector<std::string> events_;
    int asks_ = 0;
};

} // namespace kovra::platform
