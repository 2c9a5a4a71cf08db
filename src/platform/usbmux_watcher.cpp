#include "platform/usbmux_watcher.h"

#include "platform/property_list.h"
#include "platform/usbmux.h"

#include <map>
#include <pthread.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace kovra::platform {

struct UsbmuxWatcher::Shared {
    Callbacks callbacks;
    mutable std::mutex lock; // running, generation, fd
    std::condition_variable wake;
    bool running = false;
    std::int64_t generation = 0;
    int fd = -1;

    bool current(std::int64_t g) const
    {
        std::lock_guard guard(lock);
        return running && generation == g;
    }
    void log(const std::string& line) const
    {
        if (callbacks.log)
            callbacks.log(line);
    }
    void sleepFor(unsigned seconds, std::int64_t g)
    {
        if (callbacks.sleep) {
            callbacks.sleep(seconds);
            return;
        }
        std::unique_lock guard(lock);
        wake.wait_for(guard, std::chrono::seconds(seconds), [&] { return !running || generation != g; });
    }
};

UsbmuxWatcher::UsbmuxWatcher(Callbacks callbacks)
    : shared_(std::make_shared<Shared>())
{
    shared_->callbacks = std::move(callbacks);
}

UsbmuxWatcher::~UsbmuxWatcher()
{
    stop();
    std::lock_guard guard(threadsLock_);
    for (std::thread& t : threads_)
        if (t.joinable())
            t.join();
}

bool UsbmuxWatcher::running() const
{
    std::lock_guard guard(shared_->lock);
    return shared_->running;
}

void UsbmuxWatcher::start()
{
    std::int64_t generation = 0;
    {
        std::lock_guard guard(shared_->lock);
        if (shared_->running)
            return;
        shared_->running = true;
        generation = ++shared_->generation;
    }
    std::lock_guard guard(threadsLock_);
    // Threads of earlier generations that have ended are reaped here.
    threads_.emplace_back([shared = shared_, generation] {
        pthread_setname_np(pthread_self(), "kovra.usbmux");
        loop(shared, generation);
    });
}

void UsbmuxWatcher::stop()
{
    bool was = false;
    {
        std::lock_guard guard(shared_->lock);
        was = shared_->running;
        shared_->running = false;
        ++shared_->generation;
        if (shared_->fd >= 0)
            ::shutdown(shared_->fd, SHUT_RDWR);
    }
    shared_->wake.notify_all();
    if (was)
        shared_->log("plug-in screen: stopped watching the USB cable");
}

void UsbmuxWatcher::loop(std::shared_ptr<Shared> shared, std::int64_t g)
{
    unsigned backoff = 1;
    const auto wait = [&] {
        shared->sleepFor(backoff, g);
        backoff = nextBackoff(backoff);
    };
    while (shared->current(g)) {
        const auto listed = Usbmux::listDevices();
        if (!listed) {
            shared->log("plug-in screen: usbmuxd did not list the devices on the cable; trying again in "
                + std::to_string(backoff) + " s");
            wait();
            continue;
        }
        std::vector<std::pair<std::int64_t, std::string>> onCable;
        for (const Usbmux::Device& d : *listed)
            if (d.usb)
                onCable.emplace_back(d.id, d.serial);
        const int fd = Usbmux::open(0);
        if (fd < 0) {
            shared->log("plug-in screen: usbmuxd is not answering; trying again in " + std::to_string(backoff)
                + " s");
            wait();
            continue;
        }
        {
            std::lock_guard guard(shared->lock);
            if (!shared->running || shared->generation != g) {
                ::close(fd);
                return;
            }
            shared->fd = fd;
        }
        bool accepted = false;
        Usbmux::setTimeout(fd, 5);
        const auto request
            = Usbmux::frame({ { QStringLiteral("MessageType"), QStringLiteral("Listen") } }, 3);
        std::optional<QVariantMap> reply;
        if (request && Usbmux::writeAll(fd, *request)) {
            if (const auto header = Usbmux::readExactly(fd, 16))
                if (const auto length = Usbmux::unframe(*header))
                    if (const auto body = Usbmux::readExactly(fd, *length))
                        reply = decodePropertyList(*body);
        }
        const QVariant number = reply ? reply->value(QStringLiteral("Number")) : QVariant();
        if (number.typeId() == QMetaType::LongLong && number.toLongLong() == 0) {
            accepted = true;
            Usbmux::setTimeout(fd, 0);
            shared->log("plug-in screen: watching the USB cable, " + std::to_string(onCable.size())
                + " device(s) already on it");
            std::set<std::int64_t> present;
            std::map<std::int64_t, std::string> known;
            for (const auto& [id, udid] : onCable) {
                present.insert(id);
                known.emplace(id, udid);
            }
            while (shared->current(g)) {
                const auto header = Usbmux::readExactly(fd, 16);
                if (!header)
                    break;
                const auto length = Usbmux::unframe(*header);
                if (!length)
                    break;
                const auto body = Usbmux::readExactly(fd, *length);
                if (!body)
                    break;
                const auto event = decodePropertyList(*body);
                if (!event)
                    break;
                const QVariant type = event->value(QStringLiteral("MessageType"));
                if (type.typeId() != QMetaType::QString)
                    continue;
                const QString kind = type.toString();
                if (kind == QLatin1String("Attached")) {
                    const QVariant properties = event->value(QStringLiteral("Properties"));
                    if (properties.typeId() != QMetaType::QVariantMap)
                        continue;
                    const auto device = Usbmux::parseDevice(properties.toMap());
                    if (!device || !device->usb)
                        continue;
                    known[device->id] = device->serial;
                    const bool wasPresent = present.erase(device->id) > 0;
                    if (!wasPresent && shared->callbacks.onAttach)
                        shared->callbacks.onAttach(device->serial, std::chrono::system_clock::now());
                } else if (kind == QLatin1String("Detached") || kind == QLatin1String("Paired")) {
                    const QVariant idValue = event->value(QStringLiteral("DeviceID"));
                    if (idValue.typeId() != QMetaType::LongLong)
                        continue;
                    const std::int64_t id = idValue.toLongLong();
                    const auto it = known.find(id);
                    if (kind == QLatin1String("Detached")) {
                        present.erase(id);
                        if (it == known.end())
                            continue;
                        const std::string udid = it->second;
                        known.erase(it);
                        if (shared->callbacks.onDetach)
                            shared->callbacks.onDetach(udid);
                    } else if (it != known.end() && shared->callbacks.onPaired) {
                        shared->callbacks.onPaired(it->second);
                    }
                }
            }
        }
        if (accepted)
            backoff = 1;
        {
            std::lock_guard guard(shared->lock);
            if (shared->fd == fd)
                shared->fd = -1;
        }
        ::close(fd);
        if (!shared->current(g))
            return;
        wait();
    }
}

} // namespace kovra::platform
