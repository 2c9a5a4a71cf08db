#include "app/host/fit_return_prompt.h"

#include "app/host/cards/fit_return_prompt.h"
#include "app/host/viewing_devices.h"
#include "app/shell/diag_log.h"
#include "engine/displays/fit_ask_policy.h"
#include "engine/displays/fit_state.h"
#include "engine/log/engine_log.h"

#include <QApplication>
#include <QTimer>

namespace kovra {

FitReturnAnswers& FitReturnAnswers::shared()
{
    static FitReturnAnswers prompt;
    return prompt;
}

namespace {

// Every viewing session of this computer ends, on the main thread.
void endViewingSessions()
{
    QTimer::singleShot(0, QCoreApplication::instance(), [] { ViewingDevices::shared().disconnectAll(); });
}

} // namespace

void FitReturnAnswers::install(bool showCards)
{
    // The cards are widgets: a process without a widget application only records them.
    showCards_ = showCards && qobject_cast<QApplication*>(QCoreApplication::instance());
    FitState::ReturnCallbacks callbacks;
    callbacks.onPhysicalReturn = [this](const std::string& owner) {
        const bool mac = FitAskPolicy::isMacViewer(owner);
        log(std::string("welcome back: asking the person at this machine whether to put their screen back (")
            + (mac ? "a computer" : "an iPad") + " is viewing it)");
        if (showCards_)
            FitReturnPrompt::show(
                FitReturnPrompt::deviceWord(QString::fromStdString(owner)),
                [this] {
                    putMyScreenBack();
                    endViewingSessions();
                },
                [this] { keepIt(); });
    };
    callbacks.onReturnedByHand = [this](const std::string& owner, const std::string& how) {
        // The diagnostics ring and the engine log, as the host's own lines go.
        DiagLog::shared().log("fitScreen: welcome back by hand (" + how
            + "); displays put back, the viewing device stays connected");
        if (showCards_)
            FitReturnPrompt::showReturned(
                FitReturnPrompt::deviceWord(QString::fromStdString(owner)), [] { endViewingSessions(); });
    };
    FitState::shared().setReturnCallbacks(std::move(callbacks));
}

void FitReturnAnswers::putMyScreenBack()
{
    FitState::shared().putScreenBack(
        "the person at this computer chose Put my screen back", [](const std::string& line) { log(line); });
}

void FitReturnAnswers::keepIt()
{
    FitState::shared().keepFitScreen([](const std::string& line) { log(line); });
}

} // namespace kovra
