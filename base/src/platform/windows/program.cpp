// Programs on Windows: GetCommandLineW and CommandLineToArgvW (<shellapi.h>),
// GetCurrentProcessId, GetModuleFileNameW, CreatePipe, CreateProcessW with
// STARTF_USESTDHANDLES and CREATE_NO_WINDOW, WaitForSingleObject,
// TerminateProcess, GetExitCodeProcess.
#include "tarn/base/platform/program.hpp"

#include "wide.hpp"

#include <windows.h>

#include <shellapi.h>

#include <thread>

namespace tarn::platform {

namespace fs = std::filesystem;

namespace {

// What is kept of each output stream of a program run to its end.
constexpr std::size_t kMaxProgramOutput = 1 << 20;
// The longest path GetModuleFileNameW can give (\\?\ paths).
constexpr DWORD kMaxPath = 32768;

// One argument as CommandLineToArgvW (and the C runtime) will read it back:
// in double quotes when it holds a space, a tab or a quote (or is empty),
// a quote escaped with a backslash, backslashes doubled in front of a quote
// and of the closing quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

void drain(HANDLE pipe, std::string& sink) {
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    if (sink.size() < kMaxProgramOutput) sink.append(buf, n);
  }
  ::CloseHandle(pipe);
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(windows::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

long current_process_id() { return long(::GetCurrentProcessId()); }

fs::path own_program_path() {
  std::wstring buf(kMaxPath, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), kMaxPath);
  if (n == 0 || n >= kMaxPath) return {};
  buf.resize(n);
  return fs::path(buf);
}

ProgramOutput run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ProgramOutput result;
  if (argv.empty()) return result;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!::CreatePipe(&out_read, &out_write, &inherit, 0)) return result;
  if (!::CreatePipe(&err_read, &err_write, &inherit, 0)) {
    ::CloseHandle(out_read), ::CloseHandle(out_write);
    return result;
  }
  // Only the child's ends are inherited.
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);

  std::wstring line;
  for (const auto& a : argv) append_quoted(line, windows::widen(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  // No application name: the system looks for the program as a command
  // line does (the program's folder, System32, Windows, then PATH).
  BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                  nullptr, nullptr, &startup, &process);
  ::CloseHandle(out_write);
  ::CloseHandle(err_write);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!started) {
    ::CloseHandle(out_read), ::CloseHandle(err_read);
    return result;
  }
  ::CloseHandle(process.hThread);
  std::thread out_reader(drain, out_read, std::ref(result.out));
  std::thread err_reader(drain, err_read, std::ref(result.err));
  bool killed = false;
  if (::WaitForSingleObject(process.hProcess, DWORD(limit.count())) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 1);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    killed = true;
  }
  out_reader.join();
  err_reader.join();
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  if (killed) {
    result.status = -1;
    result.err = "did not finish in time";
  } else {
    result.status = int(code);
  }
  return result;
}

}  // namespace tarn::platform
