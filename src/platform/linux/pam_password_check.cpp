// PasswordCheck over Linux-PAM: pam_start_confdir on the folder that holds the service file, a
// conversation that answers the password prompt once, then authentication and account checks.
#include "platform/password_check.h"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <unistd.h>
#include <vector>

namespace kovra::platform {

namespace {

struct Conversation {
    const char* password = nullptr;
    size_t size = 0;
};

void wipeBytes(char* bytes, size_t size)
{
    if (bytes && size > 0)
        explicit_bzero(bytes, size);
}

// PAM frees the replies; each answer is a copy of the password that PAM's modules overwrite
// before freeing (pam_unix does); a refused prompt leaves nothing behind.
int converse(int count, const pam_message** messages, pam_response** replies, void* data)
{
    if (count <= 0 || count > PAM_MAX_NUM_MSG || !replies || !data)
        return PAM_CONV_ERR;
    const auto* conversation = static_cast<const Conversation*>(data);
    auto* answers = static_cast<pam_response*>(std::calloc(size_t(count), sizeof(pam_response)));
    if (!answers)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            answers[i].resp = strndup(conversation->password, conversation->size);
            if (!answers[i].resp) {
                for (int j = 0; j < i; ++j) {
                    if (answers[j].resp) {
                        wipeBytes(answers[j].resp, std::strlen(answers[j].resp));
                        std::free(answers[j].resp);
                    }
                }
                std::free(answers);
                return PAM_BUF_ERR;
            }
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            break; // nothing to show: the cover tells the person its own words
        default: // an echoed prompt (a user name) is never answered with the password
            for (int j = 0; j < i; ++j) {
                if (answers[j].resp) {
                    wipeBytes(answers[j].resp, std::strlen(answers[j].resp));
                    std::free(answers[j].resp);
                }
            }
            std::free(answers);
            return PAM_CONV_ERR;
        }
    }
    *replies = answers;
    return PAM_SUCCESS;
}

std::string accountName()
{
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return {};
    return found->pw_name;
}

bool isRegularFile(const std::filesystem::path& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

} // namespace

void PasswordCheck::wipe(std::string& secret)
{
    // The whole buffer, not only the characters in use now: a string that was moved from or
    // shortened keeps earlier characters past its end.
    secret.resize(secret.capacity());
    wipeBytes(secret.data(), secret.size());
    secret.clear();
}

std::optional<std::filesystem::path> PasswordCheck::serviceFolder(const PasswordCheckSetup& setup)
{
    if (setup.service.empty() || setup.service.find('/') != std::string::npos)
        return std::nullopt;
    if (setup.configFolder)
        return isRegularFile(*setup.configFolder / setup.service) ? setup.configFolder : std::nullopt;
    if (isRegularFile(std::filesystem::path("/etc/pam.d") / setup.service))
        return std::filesystem::path("/etc/pam.d");
    if (setup.shippedFolder && isRegularFile(*setup.shippedFolder / setup.service))
        return setup.shippedFolder;
    return std::nullopt;
}

namespace {

bool check(const char* password, size_t size, const PasswordCheckSetup& setup)
{
    if (size == 0 || std::memchr(password, 0, size))
        return false;
    const auto folder = PasswordCheck::serviceFolder(setup);
    const std::string user = setup.user.empty() ? accountName() : setup.user;
    if (!folder || user.empty())
        return false;
    Conversation conversation { password, size };
    const pam_conv conv { &converse, &conversation };
    pam_handle_t* handle = nullptr;
    const std::string confdir = folder->string();
    int status = pam_start_confdir(setup.service.c_str(), user.c_str(), &conv, confdir.c_str(), &handle);
    bool ok = false;
    if (status == PAM_SUCCESS) {
        status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        if (status == PAM_SUCCESS)
            status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        ok = status == PAM_SUCCESS;
    }
    if (handle)
        pam_end(handle, status);
    return ok;
}

} // namespace

bool PasswordCheck::verify(std::string& password, const PasswordCheckSetup& setup)
{
    const bool ok = check(password.data(), password.size(), setup);
    wipe(password);
    return ok;
}

bool PasswordCheck::verify(const SecretBytes& password, const PasswordCheckSetup& setup)
{
    return check(reinterpret_cast<const char*>(password.data()), password.size(), setup);
}

} // namespace kovra::platform
