#include "app/account/account_seams.h"

#include "app/feedback/feedback_client.h"

#include <mutex>
#include <optional>

namespace kovra::account {
namespace {

std::mutex contactLock;
std::optional<std::string> contact;

} // namespace

std::string Feedback::firstStoredAddress(const platform::Defaults& defaults)
{
    return feedback::Feedback::resolveContactEmail(defaults);
}

std::string Feedback::contactEmail()
{
    std::lock_guard guard(contactLock);
    if (!contact)
        contact = firstStoredAddress(platform::Defaults::standard());
    return *contact;
}

void Feedback::setContactEmail(const std::string& address)
{
    std::lock_guard guard(contactLock);
    contact = address;
}

} // namespace kovra::account
