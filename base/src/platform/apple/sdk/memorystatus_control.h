// The kernel's memory-status call as the XNU kernel declares it in
// <sys/kern_memorystatus.h>, which is not part of the public iOS SDK. The
// platform file declares it itself; the syntax check includes this header
// first, so a declaration there that differs from the kernel's is an error.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int memorystatus_control(uint32_t command, int32_t pid, uint32_t flags, void* buffer,
                         size_t buffersize);

#ifdef __cplusplus
}
#endif
