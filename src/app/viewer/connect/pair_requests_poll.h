// The host's pair-approval banner polls the waiting pairing requests every 3 s. One poll may take
// up to a minute against a silent service, so a tick while a poll is in flight is skipped rather
// than stacking another request.
#pragma once

#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/support/published.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace kovra {

class PairRequestsPoll : public QObject {
    Q_OBJECT
public:
    using Fetch = std::function<QCoro::Task<std::vector<ViewerAPI::IncomingPair>>()>;
    /// `fetch` defaults to ViewerAPI::incomingPairRequests.
    explicit PairRequestsPoll(Fetch fetch = {}, std::chrono::milliseconds period = std::chrono::seconds(3));
    ~PairRequestsPoll() override;

    void start();
    void stop();
    /// One tick: starts a poll unless one is still in flight (then the tick is skipped).
    void tick();

    bool inFlight() const { return *inFlight_; }
    bool running() const { return timer_.isActive(); }
    int skippedTicks() const { return skipped_; }
    const std::vector<ViewerAPI::IncomingPair>& requests() const { return requests_; }
    /// The requests waiting at this computer as the last poll of any banner saw them (the tray
    /// shows them too). Main thread.
    static viewer::Published<std::vector<ViewerAPI::IncomingPair>>& waiting();

signals:
    void requestsChanged();

private:
    Fetch fetch_;
    QTimer timer_;
    std::shared_ptr<bool> inFlight_ = std::make_shared<bool>(false);
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    int skipped_ = 0;
    std::vector<ViewerAPI::IncomingPair> requests_;
};

} // namespace kovra
