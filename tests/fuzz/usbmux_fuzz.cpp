// What usbmuxd and a device on the USB cable answer: a reply header and its property-list body
// (XML or binary), the device list read out of it, and a device's length-led property lists read
// from a real socket as the lockdown client reads them.
#include "fuzz_input.h"
#include "platform/property_list.h"
#include "platform/usbmux.h"

#include <sys/socket.h>
#include <unistd.h>

using namespace kovra::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    kovra::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    if (mode & 1) {
        // A device stream: 4-byte big-endian length, then the list, as many as the input holds.
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            __builtin_trap();
        const std::string bytes = in.rest();
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::write(fds[1], bytes.data() + at, bytes.size() - at);
            if (n <= 0)
                __builtin_trap();
            at += size_t(n);
        }
        ::close(fds[1]);
        Usbmux::DeviceStream stream(fds[0]);
        for (int n = 0; n < 8; ++n)
            if (!stream.recvPlist())
                break;
        return 0;
    }
    const QByteArray header = kovra::fuzz::bytes(in.take(16));
    if (header.size() == 16) {
        const auto length = Usbmux::unframe(header);
        if (length && *length > Usbmux::maxMessageLength - 16)
            __builtin_trap();
    }
    const auto reply = decodePropertyList(kovra::fuzz::bytes(in.rest()));
    if (!reply)
        return 0;
    if (const auto devices = Usbmux::parseDeviceList(*reply)) {
        (void)Usbmux::pick(*devices, "00008030-001A2D3C0E48802E", mode & 2);
        (void)Usbmux::pick(*devices, "", false);
    }
    (void)Usbmux::parseDevice(*reply);
    // What decodes is written back in both forms and reads again.
    if (const auto xml = propertyListXml(*reply))
        (void)decodePropertyList(*xml);
    if (const auto binary = propertyListBinary(*reply))
        (void)decodePropertyList(*binary);
    return 0;
}
