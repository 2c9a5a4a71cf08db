#include "parlane/support/object_runtime_helpers.h"

#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <typeinfo>

namespace parlane {

namespace {

std::string demangle(const char* name)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

} // namespace

bool ObjectRuntimeHelpers::catchException(
    const std::function<void()>& block, std::optional<ObjectRuntimeError>* error)
{
    ObjectRuntimeError caught;
    try {
        if (block) {
            block();
        }
        return true;
    } catch (const std::exception& exception) {
        caught = { demangle(typeid(exception).name()), 0, exception.what() };
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        caught = { type ? demangle(type->name()) : std::string("unknown"), 0, {} };
    }
    if (error) {
        *error = std::move(caught);
    }
    return false;
}

} // namespace parlane
