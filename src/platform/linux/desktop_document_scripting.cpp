// Linux programs offer no scripting interface for documents: the check allows, every event is
// "not handled" (-1708), so the verbs tell the agent to use the menu or the window's controls.
#include "platform/document_scripting.h"

namespace kovra::platform {

namespace {

class DesktopDocumentScripting final : public DocumentScripting {
public:
    int permission(int32_t, bool) override { return 0; }
    ScriptReply documentNames(int32_t, double) override { return notHandled(); }
    ScriptReply documentName(int32_t, const std::optional<std::string>&, double) override
    {
        return notHandled();
    }
    ScriptReply modified(int32_t, const std::string&, double) override { return notHandled(); }
    ScriptReply save(
        int32_t, const std::string&, const std::optional<std::filesystem::path>&, double) override
    {
        return notHandled();
    }

private:
    static ScriptReply notHandled()
    {
        ScriptReply r;
        r.error = -1708;
        r.errorText = "Linux programs have no scripting interface for documents";
        return r;
    }
};

} // namespace

std::shared_ptr<DocumentScripting> desktopDocumentScripting()
{
    static auto shared = std::make_shared<DesktopDocumentScripting>();
    return shared;
}

} // namespace kovra::platform
