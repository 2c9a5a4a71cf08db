#include "platform/linux/pulse_connection.h"

#include <dlfcn.h>
#include <sys/time.h>

namespace kovra::platform::pulse {

namespace {
constexpr int kConnectTimeoutSeconds = 2;
} // namespace

const Api* Api::get()
{
    static const Api* api = []() -> const Api* {
        void* library = ::dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return nullptr;
        static Api loaded;
        bool complete = true;
#define KOVRA_PULSE_LOAD(name)                                                                               \
    loaded.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));                              \
    complete = complete && loaded.name != nullptr;
        KOVRA_PULSE_FUNCTIONS(KOVRA_PULSE_LOAD)
#undef KOVRA_PULSE_LOAD
        return complete ? &loaded : nullptr;
    }();
    return api;
}

Connection::~Connection()
{
    if (!loop)
        return;
    pa.pa_threaded_mainloop_stop(loop);
    if (context) {
        pa.pa_context_disconnect(context);
        pa.pa_context_unref(context);
    }
    pa.pa_threaded_mainloop_free(loop);
}

bool Connection::connect(const std::optional<std::string>& server, const char* clientName)
{
    loop = pa.pa_threaded_mainloop_new();
    if (!loop)
        return false;
    pa_mainloop_api* api = pa.pa_threaded_mainloop_get_api(loop);
    context = pa.pa_context_new(api, clientName);
    if (!context)
        return false;
    pa.pa_context_set_state_callback(context, &Connection::onState, this);
    if (pa.pa_context_connect(context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr)
        < 0)
        return false;
    if (pa.pa_threaded_mainloop_start(loop) < 0)
        return false;

    Lock lock(*this);
    timeval deadline {};
    ::gettimeofday(&deadline, nullptr);
    deadline.tv_sec += kConnectTimeoutSeconds;
    pa_time_event* timer = api->time_new(api, &deadline, &Connection::onTimeout, this);
    pa_context_state_t state = pa.pa_context_get_state(context);
    while (state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state) && !timedOut_) {
        pa.pa_threaded_mainloop_wait(loop);
        state = pa.pa_context_get_state(context);
    }
    if (timer)
        api->time_free(timer);
    return state == PA_CONTEXT_READY;
}

bool Connection::isReady() const
{
    return context && pa.pa_context_get_state(context) == PA_CONTEXT_READY;
}

void Connection::run(pa_operation* op)
{
    if (!op)
        return;
    while (pa.pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        pa.pa_threaded_mainloop_wait(loop);
    pa.pa_operation_unref(op);
}

void Connection::onState(pa_context*, void* userdata)
{
    static_cast<Connection*>(userdata)->signal();
}

void Connection::onTimeout(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata)
{
    auto* self = static_cast<Connection*>(userdata);
    self->timedOut_ = true;
    self->signal();
}

} // namespace kovra::platform::pulse
