#include "app/viewer/web/page_sinks.h"

#include "app/viewer/web/page_gate.h"
#include "app/viewer/web/page_scripts.h"

#include <QCoreApplication>
#include <QPointer>
#include <nlohmann/json.hpp>

namespace kovra::viewer::web {

PageSinks::PageSinks(
    QUrl sessionURL, PageSinkPorts ports, std::function<void(const std::string&)> runScript, QObject* parent)
    : QObject(parent)
    , sessionURL_(std::move(sessionURL))
    , ports_(std::move(ports))
    , runScript_(std::move(runScript))
{
}

void PageSinks::later(std::function<void()> work)
{
    if (ports_.post) {
        ports_.post(std::move(work));
        return;
    }
    QMetaObject::invokeMethod(
        this, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

bool PageSinks::receive(const PageMessage& message)
{
    // Only the seat's own page speaks for the seat: a frame of another origin (an embedded frame,
    // or a main frame that was led elsewhere) could otherwise mint tokens or write the clipboard.
    if (!fromSeatPage(sessionURL_, message.frameURL, message.mainFrame))
        return false;
    const auto& name = message.name;
    if (name == names::hostData || name == names::stats) {
        if (!message.text)
            return false;
        auto& port = name == names::hostData ? ports_.hostData : ports_.stats;
        if (port)
            later([port, text = *message.text] { port(text); });
        return true;
    }
    if (name == names::auth) {
        if (!message.text || !isRoomName(*message.text))
            return false;
        if (!mayMintFor(sessionURL_, *message.text)) {
            if (ports_.diagLog)
                ports_.diagLog("viewer: page asked for credentials of another room; not minted");
            return false;
        }
        auto task = renewCreds(*message.text);
        (void)task;
        return true;
    }
    if (name == names::console) {
        auto task = renewConsole();
        (void)task;
        return true;
    }
    if (name == names::diag) {
        if (!message.text || !isDiagLine(*message.text))
            return false;
        if (ports_.diagLog)
            ports_.diagLog(firstCharacters(*message.text, 400));
        if (ports_.scoreLeg)
            ports_.scoreLeg(*message.text, sessionURL_);
        return true;
    }
    if (name == names::step) {
        if (!message.text || message.text->empty())
            return false;
        if (ports_.step)
            ports_.step(firstCharacters(*message.text, 80));
        return true;
    }
    if (name == names::clipImage) {
        if (ports_.clipImage)
            ports_.clipImage(message.text);
        return true;
    }
    if (name == names::clip) {
        if (!message.text)
            return false;
        if (ports_.clipText)
            ports_.clipText(*message.text);
        return true;
    }
    return false;
}

void PageSinks::hostLeft()
{
    if (ports_.hostLeft)
        ports_.hostLeft();
}

QCoro::Task<void> PageSinks::renewCreds(std::string room)
{
    QPointer<PageSinks> self(this);
    if (!ports_.mint)
        co_return;
    auto mint = ports_.mint; // the sinks may go while the mint runs
    auto minting = mint(std::move(room));
    const auto creds = co_await minting;
    if (!self || !creds || !self->runScript_)
        co_return;
    self->runScript_(updateCredsCall(creds->first, creds->second));
}

QCoro::Task<void> PageSinks::renewConsole()
{
    QPointer<PageSinks> self(this);
    if (!ports_.consoleMint)
        co_return;
    auto consoleMint = ports_.consoleMint;
    auto renewing = consoleMint();
    const bool renewed = co_await renewing;
    if (!self || !renewed || !self->runScript_)
        co_return;
    self->runScript_(kConsoleRetryCall);
}

} // namespace kovra::viewer::web
