// The Windows shell's recycle bin as the platform back-end: the item's
// short path goes to SHFileOperationW as a delete with undo allowed, which
// moves it to the recycle bin without asking and without a window. The
// build compiles it only for Windows.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "safedelete/platform_trash.h"

namespace klimora::safedelete {
namespace {

constexpr UINT TRASH_FO_DELETE = 3;  // FO_DELETE
// FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI
constexpr FILEOP_FLAGS TRASH_FOF_FLAGS = 0x454;
const std::wstring LONG_PREFIX = L"\\\\?\\";

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string system_message(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n != 0 && text != nullptr ? std::wstring(text, n) : L"";
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
  return narrow(message);
}

// The short form of an absolute path, through the long-path prefix (with
// UNC for network paths) so that over-long paths are accepted too.
Outcome get_short_path(const std::wstring& absolute, std::wstring* short_path) {
  const std::wstring prefixed = absolute.rfind(L"\\\\", 0) == 0 ? LONG_PREFIX + L"UNC" + absolute.substr(1)
                                                               : LONG_PREFIX + absolute;
  const DWORD needed = ::GetShortPathNameW(prefixed.c_str(), nullptr, 0);
  if (needed == 0) {
    const DWORD code = ::GetLastError();
    return Error::system(static_cast<int>(code), "[WinError " + std::to_string(code) + "] " + system_message(code) +
                                                     ": '" + narrow(absolute) + "'");
  }
  std::vector<wchar_t> buffer(needed);
  const DWORD got = ::GetShortPathNameW(prefixed.c_str(), buffer.data(), needed);
  std::wstring result(buffer.data(), got < needed ? got : needed);
  if (result.rfind(LONG_PREFIX + L"UNC", 0) == 0) {
    result = L"\\" + result.substr(7);
  } else if (result.rfind(LONG_PREFIX, 0) == 0) {
    result = result.substr(4);
  }
  *short_path = result;
  return std::nullopt;
}

}  // namespace

Outcome platform_trash_setup(const GetEnv&) { return std::nullopt; }

// The system's own trash keeps its records itself; nothing here is held back.
TrashPlace platform_trash_place(const std::string& comparable) {
  return platform_trash_contains(comparable) ? TrashPlace::ENTRY : TrashPlace::OUTSIDE;
}
void platform_trash_fork_prepare() {}
void platform_trash_fork_after() {}

// The shell deletes inside the recycle bin itself; the layer never sees it.
bool platform_trash_contains(const std::string&) { return false; }

Outcome platform_trash(const std::string& absolute, const ItemFacts&) {
  std::wstring short_path;
  if (auto failed = get_short_path(widen(absolute), &short_path)) return failed;
  // A sequence of paths ended by an empty one: the path and two NULs.
  std::vector<wchar_t> from(short_path.size() + 2, L'\0');
  short_path.copy(from.data(), short_path.size());

  SHFILEOPSTRUCTW op{};
  op.hwnd = nullptr;
  op.wFunc = TRASH_FO_DELETE;
  op.pFrom = from.data();
  op.pTo = nullptr;
  op.fFlags = TRASH_FOF_FLAGS;
  op.fAnyOperationsAborted = FALSE;
  op.hNameMappings = nullptr;
  op.lpszProgressTitle = nullptr;
  const int result = ::SHFileOperationW(&op);
  if (result != 0) {
    char text[64];
    // The layer's own error text for its report file; it links no catalogue.
    std::snprintf(text, sizeof text, "SHFileOperationW 失败: 0x%x", static_cast<unsigned>(result));  // catalogue-exempt: report text
    return Error::other(text);
  }
  return std::nullopt;
}

}  // namespace klimora::safedelete
