// The desktop's caret reader as the legs' focus watchers hear it: one reader for the process,
// opened on first use, whose focus and caret moves are handed to every listener with the process
// that holds the focus. The focus watcher of each leg owns the caret reports; this only feeds it.
#pragma once

#include "platform/text_caret.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kovra {

class CaretFeed : public std::enable_shared_from_this<CaretFeed> {
public:
    /// A move: the process whose element holds the focus now (0: unknown).
    using Listener = std::function<void(int32_t focusedPid)>;

    /// Takes over the reader's move notice. Make it on the reader's thread.
    static std::shared_ptr<CaretFeed> create(std::shared_ptr<platform::CaretReader> reader);
    /// This desktop's feed, opened once on first use (main thread).
    static std::shared_ptr<CaretFeed> desktop();

    const std::shared_ptr<platform::CaretReader>& reader() const { return reader_; }
    /// Hears every move while the returned token lives; callable from any thread. Listeners run
    /// on the reader's thread.
    std::shared_ptr<void> listen(Listener listener);

private:
    explicit CaretFeed(std::shared_ptr<platform::CaretReader> reader);
    void moved();

    const std::shared_ptr<platform::CaretReader> reader_;
    std::mutex lock_;
    std::map<uint64_t, Listener> listeners_;
    uint64_t nextId_ = 0;
};

} // namespace kovra
