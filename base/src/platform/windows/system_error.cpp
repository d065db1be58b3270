// Win32 and Winsock error codes (GetLastError, WSAGetLastError and Asio's
// errors on Windows), as kinds and texts. FormatMessageW.
#include "tarn/base/platform/system_error.hpp"

#include <winsock2.h>

#include <windows.h>

#include "wide.hpp"

namespace tarn::platform {

ErrorKind kind_of_system_error(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case WSAEACCES: return ErrorKind::PermissionDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return ErrorKind::AlreadyExists;
    case ERROR_DIRECTORY: return ErrorKind::NotADirectory;
    case ERROR_DIR_NOT_EMPTY: return ErrorKind::DirectoryNotEmpty;
    case ERROR_WRITE_PROTECT: return ErrorKind::ReadOnlyFilesystem;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ErrorKind::StorageFull;
    case ERROR_INVALID_PARAMETER:
    case WSAEINVAL: return ErrorKind::InvalidInput;
    case ERROR_INVALID_DATA: return ErrorKind::InvalidData;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case WSAENOBUFS: return ErrorKind::OutOfMemory;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case WSAEOPNOTSUPP:
    case WSAEAFNOSUPPORT:
    case WSAEPFNOSUPPORT:
    case WSAEPROTONOSUPPORT:
    case WSAENOPROTOOPT: return ErrorKind::Unsupported;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case WSAESHUTDOWN: return ErrorKind::BrokenPipe;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_PENDING:
    case WSAEWOULDBLOCK: return ErrorKind::WouldBlock;
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE: return ErrorKind::InvalidFilename;
    case ERROR_NOT_SAME_DEVICE: return ErrorKind::CrossesDevices;
    case ERROR_HANDLE_EOF: return ErrorKind::UnexpectedEof;
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
    case WSAETIMEDOUT: return ErrorKind::TimedOut;
    case ERROR_OPERATION_ABORTED:
    case WSAEINTR: return ErrorKind::Interrupted;
    case ERROR_CONNECTION_REFUSED:
    case ERROR_PORT_UNREACHABLE:
    case WSAECONNREFUSED: return ErrorKind::ConnectionRefused;
    // Overlapped socket I/O reports a reset connection as the network name
    // deleted.
    case ERROR_NETNAME_DELETED:
    case WSAECONNRESET:
    case WSAENETRESET: return ErrorKind::ConnectionReset;
    case ERROR_CONNECTION_ABORTED:
    case WSAECONNABORTED: return ErrorKind::ConnectionAborted;
    case WSAENOTCONN: return ErrorKind::NotConnected;
    case WSAEADDRINUSE: return ErrorKind::AddrInUse;
    case WSAEADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case ERROR_NETWORK_UNREACHABLE:
    case WSAENETUNREACH: return ErrorKind::NetworkUnreachable;
    case ERROR_HOST_UNREACHABLE:
    case WSAEHOSTUNREACH: return ErrorKind::HostUnreachable;
    case WSAENAMETOOLONG: return ErrorKind::InvalidFilename;
    default: return ErrorKind::Uncategorized;
  }
}

std::string system_error_text(int code) {
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, DWORD(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 && text != nullptr ? windows::narrow({text, n}) : std::string();
  if (text != nullptr) ::LocalFree(text);
  // The system's texts end in a full stop and a line break; ours are
  // fragments of a chain.
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  return out.empty() ? "unknown error" : out;
}

int last_system_error() { return int(::GetLastError()); }

}  // namespace tarn::platform
