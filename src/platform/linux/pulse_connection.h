#pragma once
// Internal to the PulseAudio backends: libpulse loaded at run time and one connected context on a
// threaded main loop. PipeWire's pulse server speaks the same protocol.

#include <optional>
#include <pulse/pulseaudio.h>
#include <string>

namespace kovra::platform::pulse {

// The libpulse entry points the backends use, resolved from "libpulse.so.0".
struct Api {
#define KOVRA_PULSE_FUNCTIONS(X)                                                                             \
    X(pa_threaded_mainloop_new)                                                                              \
    X(pa_threaded_mainloop_free)                                                                             \
    X(pa_threaded_mainloop_start)                                                                            \
    X(pa_threaded_mainloop_stop)                                                                             \
    X(pa_threaded_mainloop_lock)                                                                             \
    X(pa_threaded_mainloop_unlock)                                                                           \
    X(pa_threaded_mainloop_wait)                                                                             \
    X(pa_threaded_mainloop_signal)                                                                           \
    X(pa_threaded_mainloop_get_api)                                                                          \
    X(pa_threaded_mainloop_in_thread)                                                                        \
    X(pa_context_new)                                                                                        \
    X(pa_context_unref)                                                                                      \
    X(pa_context_connect)                                                                                    \
    X(pa_context_disconnect)                                                                                 \
    X(pa_context_get_state)                                                                                  \
    X(pa_context_set_state_callback)                                                                         \
    X(pa_context_set_subscribe_callback)                                                                     \
    X(pa_context_subscribe)                                                                                  \
    X(pa_context_get_sink_info_list)                                                                         \
    X(pa_context_get_sink_info_by_name)                                                                      \
    X(pa_context_get_sink_info_by_index)                                                                     \
    X(pa_context_get_sink_input_info_list)                                                                   \
    X(pa_proplist_gets)                                                                                      \
    X(pa_stream_set_monitor_stream)                                                                          \
    X(pa_operation_cancel)                                                                                   \
    X(pa_context_get_source_info_list)                                                                       \
    X(pa_context_get_server_info)                                                                            \
    X(pa_context_load_module)                                                                                \
    X(pa_context_unload_module)                                                                              \
    X(pa_operation_get_state)                                                                                \
    X(pa_operation_unref)                                                                                    \
    X(pa_stream_new)                                                                                         \
    X(pa_stream_unref)                                                                                       \
    X(pa_stream_connect_record)                                                                              \
    X(pa_stream_connect_playback)                                                                            \
    X(pa_stream_write)                                                                                       \
    X(pa_stream_writable_size)                                                                               \
    X(pa_stream_disconnect)                                                                                  \
    X(pa_stream_get_state)                                                                                   \
    X(pa_stream_set_state_callback)                                                                          \
    X(pa_stream_set_read_callback)                                                                           \
    X(pa_stream_peek)                                                                                        \
    X(pa_stream_drop)                                                                                        \
    X(pa_stream_set_write_callback)                                                                          \
    X(pa_context_errno)                                                                                      \
    X(pa_strerror)                                                                                           \
    X(pa_stream_get_latency)                                                                                 \
    X(pa_context_get_source_info_by_name)
#define KOVRA_PULSE_MEMBER(name) decltype(&::name) name = nullptr;
    KOVRA_PULSE_FUNCTIONS(KOVRA_PULSE_MEMBER)
#undef KOVRA_PULSE_MEMBER

    // Loaded once per process; nullptr when the library or a symbol is missing.
    static const Api* get();
};

// One context on its own threaded main loop. Everything that touches the context runs with the
// loop locked (Lock), or on the loop's thread in a callback.
class Connection {
public:
    explicit Connection(const Api& api)
        : pa(api)
    {
    }
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to `server` (the default server when absent) within a bounded time.
    bool connect(const std::optional<std::string>& server, const char* clientName);
    bool isReady() const; // loop locked

    // Waits (loop locked) until the operation ends; it ends when the server answers or the
    // connection fails, which cancels every pending operation.
    void run(pa_operation* op);
    // Wakes run() and connect() waiters; for callbacks on the loop's thread.
    void signal() { pa.pa_threaded_mainloop_signal(loop, 0); }

    class Lock {
    public:
        explicit Lock(Connection& c)
            : c_(c)
        {
            c_.pa.pa_threaded_mainloop_lock(c_.loop);
        }
        ~Lock() { c_.pa.pa_threaded_mainloop_unlock(c_.loop); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        Connection& c_;
    };

    const Api& pa;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;

private:
    static void onState(pa_context*, void* userdata);
    static void onTimeout(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata);
    bool timedOut_ = false; // loop locked
};

} // namespace kovra::platform::pulse
