#include "platform/startup_pages.h"

#include <cstdint>
#include <cstring>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kovra::platform {

namespace {

// An object relocated inside its code (text relocations) has written pages there.
bool writesItsCode(const dl_phdr_info* info)
{
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_DYNAMIC)
            continue;
        const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        for (; entry->d_tag != DT_NULL; ++entry) {
            if (entry->d_tag == DT_TEXTREL || (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL)))
                return true;
        }
    }
    return false;
}

int releaseObject(dl_phdr_info* info, size_t, void* total)
{
    // The kernel's own object has no file behind it.
    if ((info->dlpi_name && std::strstr(info->dlpi_name, "linux-vdso")) || writesItsCode(info))
        return 0;
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        // Writable segments hold data written since loading (relocations, globals), the relocated
        // read-only part too: dropped, it would read back as the file has it.
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) || segment.p_memsz == 0)
            continue;
        const uintptr_t start = (info->dlpi_addr + segment.p_vaddr) & ~(page - 1);
        const uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz + page - 1) & ~(page - 1);
        if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0)
            *static_cast<size_t*>(total) += end - start;
    }
    return 0;
}

} // namespace

size_t releaseStartupPages()
{
    // The loader's lock is held while the objects are listed: none is unloaded meanwhile.
    size_t total = 0;
    ::dl_iterate_phdr(releaseObject, &total);
    return total;
}

} // namespace kovra::platform
