// The part of <sys/mman.h> that the page-cache probe uses, as Apple
// documents it (mmap(2), munmap(2), mincore(2)); for the syntax check only.
// Darwin's mincore takes `const void*` and `char*` where Linux's takes
// `void*` and `unsigned char*` (its manual page still shows `caddr_t`, a
// `char*`, for the first; the probe's call fits any of them).
#pragma once

#include <stddef.h>
#include <sys/types.h>

#define PROT_READ 0x01
#define MAP_SHARED 0x0001
#define MAP_FAILED ((void*)-1)
#define MINCORE_INCORE 0x1

extern "C" {
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
int munmap(void* addr, size_t len);
int mincore(const void* addr, size_t len, char* vec);
}
