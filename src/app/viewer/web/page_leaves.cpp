#include "app/viewer/web/page_leaves.h"

#include <memory>
#include <utility>
#include <vector>

namespace kovra::viewer::web {
namespace {

int leaving = 0;

std::vector<std::function<void()>>& waiters()
{
    static std::vector<std::function<void()>> list;
    return list;
}

void callWaiters()
{
    auto due = std::exchange(waiters(), {});
    for (auto& done : due)
        done();
}

} // namespace

std::function<void()> pageLeaving()
{
    ++leaving;
    return [gone = std::make_shared<bool>(false)] {
        if (std::exchange(*gone, true))
            return;
        if (--leaving == 0)
            callWaiters();
    };
}

void whenPagesHaveLeft(std::function<void()> done)
{
    if (leaving == 0) {
        done();
        return;
    }
    waiters().push_back(std::move(done));
}

} // namespace kovra::viewer::web
