// The part of <Security/SecBase.h> (iOS 2 and later) that the Apple platform
// files use, as Apple documents it; for the syntax check only.
#pragma once

#include <stdint.h>

typedef int32_t OSStatus;

enum : OSStatus {
  errSecSuccess = 0,
};
