// The helper engine: the privileged helper daemon's registration and approval through the
// login-item gate, and its calls over its socket, each reply awaited at most 60 s.
#include "app/rail/rail_texts.h"
#include "app/rail/rail_tunnel.h"
#include "platform/thread_handover.h"

#include <QPointer>

namespace kovra::rail {

namespace {

std::optional<int> readThroughGate(RailDaemonGate* gate)
{
    if (!gate)
        return std::nullopt;
    if (!gate->mayAsk()) {
        gate->skip("status");
        return std::nullopt;
    }
    return gate->status();
}

constexpr int kEnabled = static_cast<int>(DaemonStatus::enabled);
constexpr int kPollReads = 60;
constexpr double kPollInterval = 2.0;

} // namespace

void RailTunnel::readStatusThen(std::function<void(std::optional<int>)> then)
{
    std::shared_ptr<RailDaemonGate> gate = parts_.gate;
    QPointer<RailTunnel> self(this);
    auto work = [gate, self, then = std::move(then)] {
        const auto status = readThroughGate(gate.get());
        if (self)
            QMetaObject::invokeMethod(
                self.data(), platform::handedOver([then, status] { then(status); }), Qt::QueuedConnection);
    };
    if (parts_.offMain)
        parts_.offMain(std::move(work));
    else
        work();
}

void RailTunnel::startViaHelper()
{
    std::shared_ptr<RailDaemonGate> gate = parts_.gate;
    QPointer<RailTunnel> self(this);
    auto work = [gate, self] {
        auto status = readThroughGate(gate.get());
        if (status && *status != kEnabled) {
            gate->registerDaemon();
            status = readThroughGate(gate.get());
        }
        if (self)
            QMetaObject::invokeMethod(self.data(),
                platform::handedOver([self, status] { self->continueStartViaHelper(status); }),
                Qt::QueuedConnection);
    };
    if (parts_.offMain)
        parts_.offMain(std::move(work));
    else
        work();
}

void RailTunnel::continueStartViaHelper(std::optional<int> status)
{
    // A stop (or a later start's outcome) overtook this start while the status was read.
    if (phase_.kind != RailPhase::starting)
        return;
    if (!status) {
        settle(true, false,
            "only the installed Kovra Desktop starts the rail helper (this copy runs from "
                + (parts_.gate ? parts_.gate->bundlePath() : std::string("?")) + ")");
        return;
    }
    switch (static_cast<DaemonStatus>(*status)) {
    case DaemonStatus::notFound:
        settle(true, false, "helper missing from the bundle (dev build without build_dist.sh?)");
        log("anywhere: " + parts_.gate->explain(status));
        return;
    case DaemonStatus::requiresApproval:
        setNeedsApproval(true);
        setPhase({ RailPhase::off, {} });
        parts_.gate->openLoginItems();
        armApprovalPoll();
        return;
    case DaemonStatus::enabled:
        break;
    default:
        settle(true, false, "helper not registered (status " + std::to_string(*status) + ")");
        log("anywhere: " + parts_.gate->explain(status));
        return;
    }
    if (!parts_.helper) {
        settle(true, false, "helper unreachable");
        return;
    }
    callHelper("railUp", [this](HelperAnswer answer) {
        if (answer.transportError) {
            settle(false, false, "XPC: " + *answer.transportError);
            return;
        }
        settle(true, answer.ok, answer.text);
        if (!answer.ok || AnywhereRail::onHomeSubnet(parts_.interfaces ? parts_.interfaces() : std::nullopt))
            return;
        callHelper("railAddHomeRoute", [this](HelperAnswer route) {
            const std::string text = route.transportError ? "XPC: " + *route.transportError : route.text;
            log(std::string("rail: home route ") + (route.ok && !route.transportError ? "added" : "FAILED")
                + " — " + text);
        });
    });
}

void RailTunnel::callHelper(const std::string& method, std::function<void(HelperAnswer)> done)
{
    // The call lives in its own object: whichever comes first, the reply or the limit, ends it,
    // and ending it drops the other (and the connection).
    auto* call = new QObject(this);
    auto* limit = new QObject(this);
    auto over = std::make_shared<bool>(false);
    auto finish = [call, limit, over, done](HelperAnswer answer, bool timedOut) {
        if (*over)
            return;
        *over = true;
        call->deleteLater();
        if (timedOut)
            limit->deleteLater();
        else
            delete limit; // its wait is dropped with it
        done(std::move(answer));
    };
    parts_.clock->after(kHelperReplyLimit, limit, [finish] {
        finish({ false, "helper did not answer within 60 s", std::nullopt }, true);
    });
    parts_.helper->call(method, call, [finish](HelperAnswer answer) { finish(std::move(answer), false); });
}

void RailTunnel::armApprovalPoll()
{
    delete approvalPoll_;
    approvalPoll_ = new QObject(this);
    pollStep(approvalPoll_, 0);
}

void RailTunnel::pollStep(QObject* poll, int reads)
{
    QPointer<QObject> guard(poll);
    auto end = [this, guard] {
        if (guard && approvalPoll_ == guard) {
            approvalPoll_ = nullptr;
            guard->deleteLater();
        }
    };
    parts_.clock->after(kPollInterval, poll, [this, guard, reads, end] {
        readStatusThen([this, guard, reads, end](std::optional<int> status) {
            if (!guard || approvalPoll_ != guard)
                return; // cancelled meanwhile
            if (!status) {
                end();
                return;
            }
            if (*status == kEnabled) {
                end();
                setNeedsApproval(false);
                start();
                return;
            }
            if (reads + 1 >= kPollReads) {
                end();
                return;
            }
            pollStep(guard, reads + 1);
        });
    });
}

} // namespace kovra::rail
