// The part of <sys/sysctl.h> that the Apple platform files use, as Apple
// documents it; for the syntax check only.
#pragma once

#include <stddef.h>

extern "C" int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp,
                            size_t newlen);
