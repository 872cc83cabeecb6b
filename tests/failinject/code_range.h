// The span of a loaded object's executable segments, for telling whose code a return address is in.
// Shared by the interposer and the test extension.
#pragma once

#include <link.h>
#include <stdint.h>

// Sets [*lo, *hi) to the lowest start and highest end of the object's executable load segments;
// 0 when it has none.
static inline int executable_range(const struct dl_phdr_info* info, uintptr_t* lo, uintptr_t* hi) {
    uintptr_t l = UINTPTR_MAX, h = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD || !(ph->p_flags & PF_X)) continue;
        uintptr_t start = info->dlpi_addr + ph->p_vaddr;
        if (start < l) l = start;
        if (start + ph->p_memsz > h) h = start + ph->p_memsz;
    }
    if (h == 0) return 0;
    *lo = l;
    *hi = h;
    return 1;
}
