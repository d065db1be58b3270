// Misuses of the Apple interfaces that the syntax check must refuse, one per
// TARN_CASE; each shows that the declarations in src/platform/apple/sdk are
// strict where the SDK is.
#include <Security/SecRandom.h>
#include <os/log.h>
#include <sys/mman.h>

#include <cstdint>

#if TARN_CASE == 1  // the unified log takes only a literal format
void emit(os_log_t log, const char* format, const char* text) {
  os_log_with_type(log, OS_LOG_TYPE_DEFAULT, format, text);
}
#elif TARN_CASE == 2  // each argument must match its conversion
void emit(os_log_t log, int n) { os_log_with_type(log, OS_LOG_TYPE_DEFAULT, "%{public}s", n); }
#elif TARN_CASE == 3  // a plain number is no log type
void emit(os_log_t log, const char* text) { os_log_with_type(log, 0x11, "%{public}s", text); }
#elif TARN_CASE == 4  // the random source's result must be looked at
void fill(std::uint8_t* out) { SecRandomCopyBytes(kSecRandomDefault, 16, out); }
#elif TARN_CASE == 5  // a self-made declaration of the kernel call must match the kernel's
extern "C" int memorystatus_control(std::uint32_t command, std::int32_t pid, std::int32_t flags,
                                    void* buffer, std::size_t buffersize);
#elif TARN_CASE == 6  // Darwin's mincore answers in chars, Linux's in unsigned chars
bool resident(const void* page) {
  unsigned char vector[1];
  return mincore(page, 1, vector) == 0 && (vector[0] & MINCORE_INCORE) != 0;
}
#endif
