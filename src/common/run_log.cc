#include "common/run_log.h"

// The Itanium C++ ABI's demangler (GCC, Clang, mingw-w64); MSVC's type
// names are readable as they come.
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define KLIMORA_HAS_DEMANGLER 1
#endif

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "common/app_dir.h"
#include "common/files.h"
#include "common/local_time.h"

namespace klimora::common {

namespace {
std::mutex g_dir_lock;
std::string g_dir;
}  // namespace

void set_run_log_dir(std::string dir) {
  std::lock_guard<std::mutex> g(g_dir_lock);
  g_dir = std::move(dir);
}

std::string run_log_path() {
  std::string dir;
  {
    std::lock_guard<std::mutex> g(g_dir_lock);
    dir = g_dir;
  }
  if (dir.empty()) {
    try {
      dir = program_dir();
    } catch (const std::exception&) {
      return {};
    }
  }
  return shipped_path(dir, "运行日志.txt");  // catalogue-exempt: the run log's file name, the same in every language
}

void log_internal_error(std::string_view type_name, std::string_view text, std::string_view trace) {
  std::string rec = "\n[" + local_time_now(RECORD_FORMAT) + "] " + std::string(type_name) + ": " + std::string(text) + "\n";
  if (!trace.empty()) {
    rec += trace;
    if (rec.back() != '\n') rec += '\n';
  }
  // Written with the system's own line end, so every editor shows its lines.
  rec = with_text_line_ends(rec);
  std::string path = run_log_path();
  if (path.empty()) return;
  // Through the path helper: the log's Chinese name must reach the system
  // as the same characters on every platform. The log quotes the customer's
  // configuration now and then: only its owner may read it.
  (void)append_private_file(path_from_utf8(path), rec);
}

std::string type_name_of(const std::exception& e) {
  const char* mangled = typeid(e).name();
#ifdef KLIMORA_HAS_DEMANGLER
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
#else
  std::string name = mangled;
#endif
  auto colons = name.rfind("::");
  if (colons != std::string::npos) name = name.substr(colons + 2);
  return name.empty() ? "Error" : name;
}

}  // namespace klimora::common
