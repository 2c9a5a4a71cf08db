#include "app/shell/quit_sequence.h"

#include "platform/thread_handover.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>

namespace kovra {

std::optional<QString> QuitGate::refusal() const
{
    for (const auto& check : checks_) {
        if (auto reason = check())
            return reason;
    }
    return std::nullopt;
}

QuitSequence::QuitSequence(LogSink log, QObject* parent)
    : QObject(parent)
    , log_(std::move(log))
{
}

const QStringList& QuitSequence::anchors()
{
    // The stall ledger is flushed first (it should still see the quit's own stalls up to
    // here), the pending update is installed last, after every service has stopped.
    static const QStringList list {
        QString::fromLatin1(QuitAnchor::stallLedger),
        QString::fromLatin1(QuitAnchor::notificationHush),
        QString::fromLatin1(QuitAnchor::quitIntent),
        QString::fromLatin1(QuitAnchor::usageJournal),
        QString::fromLatin1(QuitAnchor::keyTap),
        QString::fromLatin1(QuitAnchor::tarnwellLeave),
        QString::fromLatin1(QuitAnchor::hostLeave),
        QString::fromLatin1(QuitAnchor::displaysRestore),
        QString::fromLatin1(QuitAnchor::mediaServer),
        QString::fromLatin1(QuitAnchor::updateInstall),
    };
    return list;
}

void QuitSequence::fill(
    const QString& anchor, const QString& stepName, std::chrono::milliseconds bound, QuitStep step)
{
    const qsizetype rank = anchors().indexOf(anchor);
    if (rank < 0)
        throw std::invalid_argument("no quit anchor named " + anchor.toStdString());
    auto it = std::find_if(
        entries_.begin(), entries_.end(), [&](const Entry& e) { return anchors().indexOf(e.anchor) > rank; });
    entries_.insert(it, Entry { anchor, stepName, bound, std::move(step) });
}

QStringList QuitSequence::plan() const
{
    QStringList names;
    for (const auto& entry : entries_)
        names << entry.anchor + QLatin1Char('/') + entry.name;
    return names;
}

std::vector<QuitStepOutcome> QuitSequence::run()
{
    std::vector<QuitStepOutcome> outcomes;
    if (ran_)
        return outcomes;
    ran_ = true;
    QElapsedTimer total;
    total.start();
    for (const auto& entry : entries_)
        outcomes.push_back(runOne(entry));
    if (log_)
        log_(QStringLiteral("quit: %1 steps done in %2 ms").arg(outcomes.size()).arg(total.elapsed()));
    return outcomes;
}

QuitStepOutcome QuitSequence::runOne(const Entry& entry)
{
    // The step's completion may arrive from any thread, during the wait, after the bound, or
    // synchronously inside the call: `finished` records it, and the wake-up is posted to this
    // object so it dies with the sequence rather than reaching a loop that has gone.
    struct Wait {
        std::atomic<bool> finished { false };
        QPointer<QEventLoop> loop;
    };
    auto wait = std::make_shared<Wait>();
    QPointer<QuitSequence> self(this);
    QuitDone done = [wait, self] {
        if (wait->finished.exchange(true) || !self)
            return;
        QMetaObject::invokeMethod(self.data(), platform::handedOver([wait] {
            if (wait->loop)
                wait->loop->quit();
        }),
            Qt::QueuedConnection);
    };

    QuitStepOutcome outcome;
    outcome.name = entry.anchor + QLatin1Char('/') + entry.name;
    QElapsedTimer clock;
    clock.start();
    try {
        entry.step(done);
    } catch (const std::exception& e) {
        if (log_)
            log_(QStringLiteral("quit: %1 failed: %2").arg(outcome.name, QString::fromUtf8(e.what())));
        wait->finished = true;
    }
    if (!wait->finished) {
        QEventLoop loop;
        wait->loop = &loop;
        QTimer bound;
        bound.setSingleShot(true);
        bound.setTimerType(Qt::PreciseTimer); // a coarse timer may fire up to 5 % early
        connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
        bound.start(entry.bound);
        if (!wait->finished)
            loop.exec();
        wait->loop = nullptr;
    }
    outcome.took = std::chrono::milliseconds(clock.elapsed());
    // Whatever comes later from the step is ignored.
    outcome.finished = wait->finished.exchange(true);
    if (!outcome.finished && log_)
        log_(QStringLiteral("quit: %1 did not finish within %2 ms; going on")
                 .arg(outcome.name)
                 .arg(entry.bound.count()));
    return outcome;
}

} // namespace kovra
