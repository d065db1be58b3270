// Files on Windows: CreateDirectoryW and CreateFileW with a protected DACL
// made from SDDL (GetTokenInformation with TokenUser,
// ConvertSidToStringSidW, ConvertStringSecurityDescriptorToSecurityDescriptorW),
// WriteFile, FlushFileBuffers, MoveFileExW, GetFileInformationByHandle,
// LockFileEx, SetFileInformationByHandle with FileDispositionInfo,
// GetSecurityInfo and GetAce; the C runtime's _wopen.
#include "tarn/base/platform/files.hpp"

#include "tarn/base/platform/system_error.hpp"

#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <atomic>

namespace tarn::platform {

namespace fs = std::filesystem;

namespace {

// Where a held file's lock sits: far past any content, because a byte
// range that Windows has locked cannot be read by other processes, and
// they must read the file while it is held.
constexpr DWORD kLockOffsetHigh = 0x40000000;

Error last_error(const std::string& what) {
  return Error::io(std::error_code(int(::GetLastError()), std::system_category())).context(what);
}

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~Handle() {
    if (*this) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HANDLE h_;
};

// A security descriptor that grants full control to the user running this
// process, SYSTEM and the Administrators (who can take any file anyway),
// inherited by what is made inside, and nothing to anyone else; "P" keeps
// the folder above from adding its own entries.
class PrivateSecurity {
 public:
  PrivateSecurity() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    Handle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return;
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    LPWSTR sid = nullptr;
    if (!::ConvertSidToStringSidW(user->User.Sid, &sid)) return;
    std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) +
                        L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    ::LocalFree(sid);
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                           &descriptor_, nullptr);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  ~PrivateSecurity() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  // Nothing when the descriptor could not be made.
  SECURITY_ATTRIBUTES* get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

Result<void> write_whole(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = DWORD(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr))
      return last_error("failed to write");
    if (written == 0) return Error::of_kind(ErrorKind::WriteZero);
    bytes.remove_prefix(written);
  }
  return {};
}

std::atomic<unsigned> temp_counter{0};

}  // namespace

int open_for_reading(const fs::path& path) {
  return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

Result<void> make_private_directory(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return Error::io(ec).context("failed to create " + dir.parent_path().string());
  }
  PrivateSecurity security;
  if (security.get() == nullptr)
    return last_error("failed to make the permissions of " + dir.string());
  if (!::CreateDirectoryW(dir.c_str(), security.get()) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return last_error("failed to create " + dir.string());
  }
  return {};
}

Result<void> replace_file(const fs::path& path, std::string_view bytes, Access access) {
  auto temp = path;
  temp += ".tmp" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(temp_counter++);
  PrivateSecurity security;
  SECURITY_ATTRIBUTES* attributes = nullptr;
  if (access == Access::Owner) {
    attributes = security.get();
    if (attributes == nullptr)
      return last_error("failed to make the permissions of " + path.string());
  }
  Result<void> written;
  {
    Handle h(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, attributes, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return last_error("failed to create a file in " + path.parent_path().string());
    written = write_whole(h.get(), bytes);
    if (written && !::FlushFileBuffers(h.get())) written = last_error("failed to flush");
  }
  if (written && !::MoveFileExW(temp.c_str(), path.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    written = last_error("failed to move the new file into place");
  }
  if (!written) {
    ::DeleteFileW(temp.c_str());
    return std::move(written).error().context("failed to write " + path.string());
  }
  return {};
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return Error::io(std::error_code(int(::GetLastError()), std::system_category()));
  }
  return {};
}

namespace {

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::wstring wide(text);
  ::LocalFree(text);
  return std::string(wide.begin(), wide.end());  // SIDs are ASCII
}

// Why an open file is not the user's alone, or nothing when it is: every
// entry that allows anything is the user's, SYSTEM's or the
// Administrators'.
std::optional<std::string> exposure(HANDLE h) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &sd) != ERROR_SUCCESS) {
    return std::string("its permissions cannot be read");
  }
  std::optional<std::string> why;
  if (dacl == nullptr) why = "it has no access list: everyone may read it";
  HANDLE token = nullptr;
  std::string user = "?";
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    if (::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      user = sid_text(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
    }
    ::CloseHandle(token);
  }
  for (DWORD i = 0; !why && dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace) ||
        static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE)
      continue;
    auto sid = sid_text(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    if (sid != user && sid != "S-1-5-18" && sid != "S-1-5-32-544") why = "it allows " + sid;
  }
  ::LocalFree(sd);
  return why;
}

}  // namespace

Result<std::string> read_private_file(const fs::path& path, std::size_t limit) {
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return Error::io(std::error_code(int(::GetLastError()), std::system_category()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error::msg("it is not a plain file", ErrorKind::InvalidData);
  }
  if (auto why = exposure(h.get())) return Error::msg(*why, ErrorKind::PermissionDenied);
  std::string text;
  char buf[1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return last_error("failed to read");
    if (n == 0) return text;
    text.append(buf, n);
    if (text.size() > limit) return Error::custom(ErrorKind::FileTooLarge, "file too large");
  }
}

Result<bool> create_private_file(const fs::path& path, std::string_view bytes) {
  auto temp = path;
  temp += ".tmp" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(temp_counter++);
  PrivateSecurity security;
  if (security.get() == nullptr)
    return last_error("failed to make the permissions of " + path.string());
  Result<void> written;
  {
    Handle h(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return last_error("failed to create a file in " + path.parent_path().string());
    written = write_whole(h.get(), bytes);
    if (written && !::FlushFileBuffers(h.get())) written = last_error("failed to flush");
  }
  bool there = false;
  if (written && !::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
    auto code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
      there = true;
    } else {
      written = last_error("failed to move the new file into place");
    }
  }
  ::DeleteFileW(temp.c_str());
  if (!written) return std::move(written).error().context("failed to write " + path.string());
  return !there;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  // 100 ns ticks.
  std::int64_t ticks = std::int64_t((std::uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                    info.ftLastWriteTime.dwLowDateTime);
  return FileStamp{ticks * 100, (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                   (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

struct HeldFile::State {
  Handle handle;
};

HeldFile::HeldFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
HeldFile::HeldFile(HeldFile&&) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&&) noexcept = default;

HeldFile::~HeldFile() {
  if (!state_) return;
  // Removed when the handle closes, which also lets go of the lock.
  FILE_DISPOSITION_INFO gone{TRUE};
  ::SetFileInformationByHandle(state_->handle.get(), FileDispositionInfo, &gone, sizeof gone);
}

Result<std::optional<HeldFile>> HeldFile::take(const fs::path& path) {
  PrivateSecurity security;
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.get(),
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return last_error("failed to open " + path.string());
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    if (::GetLastError() == ERROR_LOCK_VIOLATION) return std::optional<HeldFile>();
    return last_error("failed to lock " + path.string());
  }
  auto state = std::make_unique<State>();
  state->handle = std::move(h);
  return std::optional<HeldFile>(HeldFile(std::move(state)));
}

void HeldFile::rewrite(std::string_view text) {
  if (!state_) return;
  HANDLE h = state_->handle.get();
  OVERLAPPED at{};
  DWORD written = 0;
  if (!::WriteFile(h, text.data(), DWORD(text.size()), &written, &at) || written != text.size())
    return;
  LARGE_INTEGER end;
  end.QuadPart = LONGLONG(text.size());
  if (::SetFilePointerEx(h, end, nullptr, FILE_BEGIN)) ::SetEndOfFile(h);
}

std::optional<std::string> read_held_file(const fs::path& path, std::size_t limit) {
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::nullopt;
  // A lock we can take means that nobody holds the file.
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (::LockFileEx(h.get(), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    ::UnlockFileEx(h.get(), 0, 1, 0, &at);
    return std::nullopt;
  }
  std::string text(limit, '\0');
  DWORD n = 0;
  OVERLAPPED start{};
  if (!::ReadFile(h.get(), text.data(), DWORD(text.size()), &n, &start)) n = 0;
  text.resize(n);
  return text;
}

}  // namespace tarn::platform
