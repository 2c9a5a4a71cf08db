// Rooms of the client package on an InProcessServer: each made with loopback-only candidates (all
// a test on 127.0.0.1 needs), connected with a bounded wait, and all disconnected in close().
// Header only, so that the stand-in's own tests need not link the client package.
#pragma once

#include "in_process_server.h"
#include "parlane/core/room.h"
#include "support/async_wait.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::test {

class ServerTestRooms {
public:
    explicit ServerTestRooms(const InProcessServer& server)
        : server_(server)
    {
    }
    /// close(), swallowing what it throws.
    ~ServerTestRooms()
    {
        try {
            close();
        } catch (...) {
        }
    }
    ServerTestRooms(const ServerTestRooms&) = delete;
    ServerTestRooms& operator=(const ServerTestRooms&) = delete;

    /// A disconnected room with loopback-only peer connections, kept until close().
    std::shared_ptr<parlane::Room> make(std::shared_ptr<parlane::RoomDelegate> delegate = nullptr,
        std::optional<parlane::ConnectOptions> connectOptions = std::nullopt,
        std::optional<parlane::RoomOptions> roomOptions = std::nullopt)
    {
        parlane::Room::EngineOptions engine;
        engine.loopbackOnly = true;
        auto room = parlane::Room::create(
            std::move(delegate), std::move(connectOptions), std::move(roomOptions), std::move(engine));
        rooms_.push_back(room);
        return room;
    }

    /// Connects `room` to the server's URL with `token`, waiting up to `timeout`; throws what the
    /// connect throws (AwaitTimedOut after the time-out).
    void connect(parlane::Room& room, const std::string& token,
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        await(room.connect(server_.url(), token), timeout);
    }

    /// Disconnects every room made here (all of them even when one fails; the first failure is
    /// passed on), forgets them and lets the events that follow run.
    void close()
    {
        auto rooms = std::move(rooms_);
        rooms_.clear();
        std::exception_ptr failure;
        for (auto& room : rooms) {
            try {
                await(room->disconnect());
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
        }
        rooms.clear();
        drainEvents();
        if (failure)
            std::rethrow_exception(failure);
    }

private:
    const InProcessServer& server_;
    std::vector<std::shared_ptr<parlane::Room>> rooms_;
};

} // namespace kovra::test
