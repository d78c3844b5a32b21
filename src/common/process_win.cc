// This program and its computer on Windows.
#include <windows.h>
#include <shellapi.h>

#include <stdexcept>

#include "common/process.h"
#include "common/windows_text.h"

namespace klimora::common {

std::string executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw std::runtime_error("the program's own directory cannot be found: " + windows::error_text(GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return windows::narrow(buf);
    }
    if (buf.size() >= 32768) throw std::runtime_error("the program's own path is too long");
    buf.resize(buf.size() * 2);
  }
}

int process_id() { return static_cast<int>(GetCurrentProcessId()); }

std::string machine_name() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return "";
  return windows::narrow(std::wstring_view(name, size));
}

// The wide command line, not argv: argv holds the ANSI code page's version,
// in which a Chinese folder name is lost.
std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr || n != argc) {
    if (wide) LocalFree(wide);
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(windows::narrow(wide[i]));
  LocalFree(wide);
  return out;
}

}  // namespace klimora::common
