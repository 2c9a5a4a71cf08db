#pragma once
// Test helper: a person's hand on a private Xorg (XorgDummyServer with `hand`): the server's
// "inputtest" driver turns what is written to its socket into the events of an absolute pointer,
// a slave device like any mouse (not XTEST), so clients see the input of a physical device; on the
// socket of the driver's keyboard (XorgDummyServer's `keys`) it types as a physical keyboard. The
// wire form is that driver's (xf86-input-inputtest-protocol.h of the X server, version 1.1),
// written out here: a version handshake, then fixed-size records, and a sync whose answer says
// the server has handled everything sent before it. The driver takes one client for the server's
// life: keep one hand per server. Header-only.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace kovra::test {

class XorgTestHand {
public:
    /// Connects and shakes hands; ok() tells whether the driver answered.
    XorgTestHand(const std::string& socketPath, int screenWidth, int screenHeight)
        : width_(screenWidth)
        , height_(screenHeight)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || socketPath.size() >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return;
        const Version version { { sizeof(Version), kClientVersion }, 1, 1 };
        Answer answer {};
        ok_ = writeAll(&version, sizeof version) && readAnswer(answer) && answer.type == kServerVersion;
    }
    ~XorgTestHand()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    XorgTestHand(const XorgTestHand&) = delete;
    XorgTestHand& operator=(const XorgTestHand&) = delete;

    bool ok() const { return ok_; }

    /// Moves the pointer to pixel (x, y) of the screen; true once the server has handled it.
    bool moveTo(int x, int y)
    {
        Motion motion {};
        motion.header = { sizeof(Motion), kMotion };
        motion.isAbsolute = 1;
        place(motion.valuators, x, y);
        return writeAll(&motion, sizeof motion) && sync();
    }

    /// Presses and releases X button `button` at pixel (x, y); true once the server has handled it.
    bool clickAt(int x, int y, int button = 1) { return moveTo(x, y) && click(button, std::pair(x, y)); }

    /// Presses and releases X button `button` wherever the pointer is, without moving it (no axis
    /// values); true once the server has handled it.
    bool clickHere(int button = 1) { return click(button, std::nullopt); }

    /// On a touchscreen's socket: a finger put down at pixel (x, y), moved through `path` and lifted
    /// at its last point (at (x, y) without one); true once the server has handled it.
    bool tap(int x, int y, std::initializer_list<std::pair<int, int>> path = {})
    {
        Touch touch {};
        touch.header = { sizeof(Touch), kTouch };
        touch.touchId = ++touches_;
        touch.touchType = kTouchBegin;
        place(touch.valuators, x, y);
        if (!writeAll(&touch, sizeof touch) || !sync())
            return false;
        for (const auto& [px, py] : path) {
            touch.touchType = kTouchUpdate;
            place(touch.valuators, px, py);
            if (!writeAll(&touch, sizeof touch) || !sync())
                return false;
        }
        touch.touchType = kTouchEnd;
        return writeAll(&touch, sizeof touch) && sync();
    }

    /// On a keyboard's socket: presses or releases the key of X keycode `xKeycode`; true once the
    /// server has handled it.
    bool key(uint8_t xKeycode, bool press)
    {
        const Key event { { sizeof(Key), kKey }, xKeycode, press ? 1u : 0u };
        return writeAll(&event, sizeof event) && sync();
    }

private:
    bool click(int button, std::optional<std::pair<int, int>> at)
    {
        for (const uint32_t press : { 1u, 0u }) {
            Button event {};
            event.header = { sizeof(Button), kButton };
            event.isAbsolute = 1;
            event.button = button;
            event.isPress = press;
            if (at)
                place(event.valuators, at->first, at->second);
            if (!writeAll(&event, sizeof event))
                return false;
        }
        return sync();
    }

    // The driver's record types (enum values of its protocol header) and their layouts.
    static constexpr uint32_t kClientVersion = 0, kWaitForSync = 1, kMotion = 2, kButton = 4, kKey = 5,
                              kTouch = 6;
    static constexpr uint32_t kTouchBegin = 18, kTouchUpdate = 19, kTouchEnd = 20; // XI2's event types
    static constexpr uint32_t kServerVersion = 0, kSyncFinished = 1;
    struct Header {
        uint32_t length; // of the whole record
        uint32_t type;
    };
    struct Version {
        Header header;
        uint16_t major, minor;
    };
    struct Valuators {
        uint32_t hasUnaccelerated;
        uint8_t mask[8];
        double values[64];
        double unaccelerated[64];
    };
    struct Motion {
        Header header;
        uint32_t isAbsolute;
        Valuators valuators;
    };
    struct Button {
        Header header;
        int32_t isAbsolute;
        int32_t button;
        uint32_t isPress;
        Valuators valuators;
    };
    struct Key {
        Header header;
        int32_t keyCode; // the X keycode
        uint32_t isPress;
    };
    struct Touch {
        Header header;
        uint32_t touchId;
        uint32_t touchType;
        Valuators valuators;
    };
    struct Answer {
        uint32_t length;
        uint32_t type;
        uint16_t major, minor;
    };
    static_assert(sizeof(Motion) == 1056 && sizeof(Button) == 1064 && sizeof(Touch) == 1056,
        "the driver's record sizes");

    // The absolute axes span 0 … 65535 over the screen: the value at a pixel's middle.
    void place(Valuators& v, int x, int y) const
    {
        v.mask[0] = 0x3; // axes 0 and 1
        v.values[0] = (x + 0.5) * 65536.0 / width_;
        v.values[1] = (y + 0.5) * 65536.0 / height_;
    }

    bool sync()
    {
        const Header wait { sizeof(Header), kWaitForSync };
        Answer answer {};
        return writeAll(&wait, sizeof wait) && readAnswer(answer) && answer.type == kSyncFinished;
    }

    bool writeAll(const void* data, size_t size)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        while (size > 0) {
            const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            p += n;
            size -= size_t(n);
        }
        return true;
    }

    // One answer: its header says how long it is. At most 5 s.
    bool readAnswer(Answer& answer)
    {
        uint8_t buffer[sizeof(Answer)] {};
        size_t have = 0, want = sizeof(Header);
        while (have < want) {
            pollfd p { fd_, POLLIN, 0 };
            if (::poll(&p, 1, 5000) <= 0)
                return false;
            const ssize_t n = ::recv(fd_, buffer + have, want - have, 0);
            if (n <= 0)
                return false;
            have += size_t(n);
            if (have == sizeof(Header)) {
                uint32_t length = 0;
                std::memcpy(&length, buffer, sizeof length);
                if (length < sizeof(Header) || length > sizeof(Answer))
                    return false;
                want = length;
            }
        }
        std::memcpy(&answer, buffer, have);
        return true;
    }

    uint32_t touches_ = 0;
    int fd_ = -1;
    bool ok_ = false;
    int width_ = 1;
    int height_ = 1;
};

} // namespace kovra::test
