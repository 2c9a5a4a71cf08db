// Preloaded into a program under test: the kernel's PIDFD_GET_INFO fails as it does below Linux
// 6.13 (Debian 12's kernel), so how a process that is not the program's child ended cannot be read.
// Every other ioctl goes through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>

// PIDFD_GET_INFO: _IOWR(0xFF, 11, struct pidfd_info), the struct 64 bytes in its first size.
#define KOVRA_PIDFD_GET_INFO _IOWR(0xFF, 11, char[64])

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (request == KOVRA_PIDFD_GET_INFO) {
        errno = ENOTTY;
        return -1;
    }
    static int (*real)(int, unsigned long, ...);
    if (!real)
        real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    return real(fd, request, argument);
}
