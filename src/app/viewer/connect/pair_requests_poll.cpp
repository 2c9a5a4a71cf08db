#include "app/viewer/connect/pair_requests_poll.h"

namespace kovra {

PairRequestsPoll::PairRequestsPoll(Fetch fetch, std::chrono::milliseconds period)
    : fetch_(fetch ? std::move(fetch) : Fetch(ViewerAPI::incomingPairRequests))
{
    timer_.setInterval(period);
    connect(&timer_, &QTimer::timeout, this, &PairRequestsPoll::tick);
}

viewer::Published<std::vector<ViewerAPI::IncomingPair>>& PairRequestsPoll::waiting()
{
    static auto* shared = new viewer::Published<std::vector<ViewerAPI::IncomingPair>>();
    return *shared;
}

PairRequestsPoll::~PairRequestsPoll()
{
    *alive_ = false;
}

void PairRequestsPoll::start()
{
    timer_.start();
    tick();
}

void PairRequestsPoll::stop()
{
    timer_.stop();
}

void PairRequestsPoll::tick()
{
    if (*inFlight_) {
        ++skipped_;
        return;
    }
    *inFlight_ = true;
    auto run = [](PairRequestsPoll* self, Fetch fetch, std::shared_ptr<bool> alive,
                   std::shared_ptr<bool> inFlight) -> QCoro::Task<void> {
        const auto fetching = fetch();
        std::vector<ViewerAPI::IncomingPair> requests = co_await fetching;
        *inFlight = false;
        if (!*alive)
            co_return;
        self->requests_ = std::move(requests);
        waiting().set(self->requests_);
        emit self->requestsChanged();
    };
    auto running = run(this, fetch_, alive_, inFlight_);
    (void)running; // a detached task: it keeps itself alive until the poll ends
}

} // namespace kovra
