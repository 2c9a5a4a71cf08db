#include "app/account/account_seams.h"

#include <mutex>
#include <optional>

namespace kovra::account {
namespace {

std::mutex contactLock;
std::optional<std::string> contact;

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace

std::string Feedback::firstStoredAddress(const platform::Defaults& defaults)
{
    for (const char* key :
        { "ostrel.account.email", "ostrelAccountEmail", "account.email", "signedInEmail" }) {
        const std::string address = trimmed(defaults.string(key).value_or(""));
        if (address.find('@') != std::string::npos && address.find('.') != std::string::npos
            && address.front() != '@' && address.find_first_of(" \t\r\n") == std::string::npos)
            return address;
    }
    return {};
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
