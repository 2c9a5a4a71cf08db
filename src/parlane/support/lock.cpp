#include "parlane/support/lock.h"

namespace parlane {

std::unique_ptr<Lock> createLock()
{
    return std::make_unique<MutexWrapper>();
}

} // namespace parlane
