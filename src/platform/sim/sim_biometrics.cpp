#include "platform/biometrics.h"

namespace kovra::platform {

std::optional<std::string> SimBiometrics::unavailable()
{
    std::lock_guard guard(mutex_);
    if (present_)
        return std::nullopt;
    return whyNot_;
}

uint64_t SimBiometrics::start(const std::string&, Reply reply, std::string* whyNot)
{
    std::lock_guard guard(mutex_);
    if (!present_) {
        if (whyNot)
            *whyNot = whyNot_;
        return 0;
    }
    current_ = next_++;
    reply_ = std::move(reply);
    ++started_;
    return current_;
}

void SimBiometrics::cancel(uint64_t id)
{
    std::lock_guard guard(mutex_);
    if (id != 0 && id == current_) {
        current_ = 0;
        reply_ = nullptr;
    }
}

void SimBiometrics::setReader(bool present, std::string whyNot)
{
    std::lock_guard guard(mutex_);
    present_ = present;
    whyNot_ = std::move(whyNot);
}

bool SimBiometrics::finish(bool ok, const std::string& error)
{
    Reply reply;
    {
        std::lock_guard guard(mutex_);
        if (!current_)
            return false;
        current_ = 0;
        reply = std::move(reply_);
    }
    if (reply)
        reply(ok, error);
    return true;
}

uint64_t SimBiometrics::listening() const
{
    std::lock_guard guard(mutex_);
    return current_;
}

int SimBiometrics::started() const
{
    std::lock_guard guard(mutex_);
    return started_;
}

} // namespace kovra::platform
