#include "platform/permissions.h"

#include "platform/x11/xcb_connection.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace kovra::platform {

SimulatedGrants SimulatedGrants::parse(const std::string& text)
{
    SimulatedGrants grants;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, end - start);
        start = end + 1;
        const auto equals = item.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = item.substr(0, equals);
        const std::string value = item.substr(equals + 1);
        const std::optional<bool> onOff = value == "on" ? std::optional(true)
            : value == "off"                            ? std::optional(false)
                                                        : std::nullopt;
        if (name == "screen")
            grants.screen = onOff;
        else if (name == "accessibility")
            grants.accessibility = onOff;
        else if (name == "postEvent")
            grants.postEvent = onOff;
        else if (name == "listenEvent") {
            if (value == "on")
                grants.listenEvent = ListenAccess::granted;
            else if (value == "off" || value == "denied")
                grants.listenEvent = ListenAccess::denied;
            else if (value == "unknown")
                grants.listenEvent = ListenAccess::unknown;
        }
    }
    return grants;
}

SimulatedGrants SimulatedGrants::current()
{
    if (const char* file = std::getenv("KOVRA_SIM_GRANTS_FILE"); file && *file) {
        std::ifstream in(file, std::ios::binary);
        std::string text;
        for (char c : std::string(std::istreambuf_iterator<char>(in), {}))
            if (c == '\n')
                text += ',';
            else if (c != ' ' && c != '\t' && c != '\r')
                text += c;
        return parse(text);
    }
    const char* text = std::getenv("KOVRA_SIM_GRANTS");
    return text ? parse(text) : SimulatedGrants {};
}

namespace {

SimulatedGrants simulatedGrants()
{
    return SimulatedGrants::current();
}

// A 1×1 shared-memory image of the root window: what capture itself needs of the X server.
bool rootCaptures(xcb_connection_t* connection)
{
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    if (!screen)
        return false;
    auto* version = xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr);
    if (!version)
        return false;
    std::free(version);
    const int id = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (id < 0)
        return false;
    void* memory = ::shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
        ::shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    // The server writes the image into the segment, so it attaches it writable.
    const xcb_shm_seg_t segment = xcb_generate_id(connection);
    xcb_generic_error_t* error = xcb_request_check(
        connection, xcb_shm_attach_checked(connection, segment, static_cast<std::uint32_t>(id), 0));
    ::shmctl(id, IPC_RMID, nullptr); // freed once both sides let go
    bool ok = error == nullptr;
    std::free(error);
    if (ok) {
        auto* image = xcb_shm_get_image_reply(connection,
            xcb_shm_get_image(
                connection, screen->root, 0, 0, 1, 1, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
            nullptr);
        ok = image != nullptr;
        std::free(image);
        xcb_shm_detach(connection, segment);
        xcb_flush(connection);
    }
    ::shmdt(memory);
    return ok;
}

class LinuxPermissions final : public Permissions {
public:
    AuthorizationStatus authorizationStatus(CaptureMediaType) override
    {
        return AuthorizationStatus::authorized;
    }
    void requestAccess(CaptureMediaType, std::function<void(bool)> completion) override
    {
        if (completion)
            completion(true);
    }
    bool screenCapturePreflight() override { return simulatedGrants().screen.value_or(true) && probe(false); }
    bool accessibilityTrusted() override
    {
        return simulatedGrants().accessibility.value_or(true) && probe(true);
    }
    ListenAccess listenEventAccess() override
    {
        return simulatedGrants().listenEvent.value_or(ListenAccess::granted);
    }
    bool postEventPreflight() override { return simulatedGrants().postEvent.value_or(true) && probe(true); }

private:
    // One short-lived connection to $DISPLAY per question: answers follow the display as it comes
    // and goes. Screen capture asks for a shared-memory image of the root window, input posting for
    // the XTEST extension.
    static bool probe(bool needXTest)
    {
        xcb_connection_t* connection = x11::XcbConnection::connect(nullptr, nullptr);
        bool ok = xcb_connection_has_error(connection) == 0;
        if (ok && needXTest) {
            const char* name = "XTEST";
            auto* reply = xcb_query_extension_reply(connection,
                xcb_query_extension(connection, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
            ok = reply != nullptr && reply->present != 0;
            std::free(reply);
        } else if (ok) {
            ok = rootCaptures(connection);
        }
        xcb_disconnect(connection);
        return ok;
    }
};
} // namespace

std::shared_ptr<Permissions> systemPermissions()
{
    static const auto permissions = std::make_shared<LinuxPermissions>();
    return permissions;
}

} // namespace kovra::platform
