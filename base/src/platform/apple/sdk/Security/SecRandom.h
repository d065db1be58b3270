// The part of <Security/SecRandom.h> (iOS 2 and later) that the Apple
// platform files use, as Apple documents it; for the syntax check only.
#pragma once

#include <Security/SecBase.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma clang assume_nonnull begin

typedef const struct __SecRandom* SecRandomRef;

// The system's cryptographically secure generator.
extern const SecRandomRef kSecRandomDefault;

// Fills `bytes` with `count` random bytes; errSecSuccess (0) on success.
__attribute__((warn_unused_result)) int SecRandomCopyBytes(SecRandomRef _Nullable rnd, size_t count,
                                                           void* bytes);

#pragma clang assume_nonnull end

#ifdef __cplusplus
}
#endif
