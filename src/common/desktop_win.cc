// The desktop on Windows: the shell's open and LoadLibrary.
#include <windows.h>
#include <shellapi.h>

#include "common/desktop.h"
#include "common/windows_text.h"

namespace klimora::common {

std::string desktop_language_tag() {
  // Only the primary language counts, so any Chinese or English variant maps to the bare tag and
  // other languages give "".
  switch (PRIMARYLANGID(GetUserDefaultUILanguage())) {
    case LANG_CHINESE:
      return "zh";
    case LANG_ENGLISH:
      return "en";
    default:
      return "";
  }
}

bool open_in_default_browser(const std::string& url) {
  if (url.empty()) return false;
  const std::wstring target = windows::widen(url);
  const auto result =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success with a value above 32; lower values are error codes.
  return result > 32;
}

void* load_module(const std::string& path, std::string& why) {
  // With an absolute path, the DLLs the module depends on are searched for starting in the
  // module's own folder.
  HMODULE module = LoadLibraryExW(windows::widen(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) why = windows::error_text(GetLastError());
  return reinterpret_cast<void*>(module);
}

void* module_symbol(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(module), name));
}

}  // namespace klimora::common
