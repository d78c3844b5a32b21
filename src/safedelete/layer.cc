#include "safedelete/layer.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <exception>

#include "safedelete/native_ops.h"
#include "safedelete/platform_trash.h"
#include "safedelete/runtime_word.h"
#include "safedelete/signal_guard.h"

namespace klimora::safedelete {
namespace {

std::atomic<Layer*> g_layer{nullptr};

std::string own_library_path() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&start_layer), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

__attribute__((constructor)) void load_layer() { start_layer(); }

// A fork while another thread holds one of the trash's locks would leave it
// held for good in the child, whose first deletion then waits forever.
void before_fork() { platform_trash_fork_prepare(); }
void after_fork() { platform_trash_fork_after(); }

}  // namespace

Layer* active_layer() { return g_layer.load(std::memory_order_acquire); }

void start_layer() {
  if (active_layer() != nullptr) return;
  const GetEnv env = process_env();
  const Settings settings = read_settings(env);
  if (settings.session_id.empty()) return;
  note_error_stream();
  // A further layer of the same kind preloaded after this one is reached
  // through the native operations: it is the next definition of each.
  if (auto failed = platform_trash_setup(env)) {
    write_error_line("[safe-delete] " + failed->text);
    return;
  }
  native_ops();
  try {
    const std::string path = own_library_path();
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    auto* layer = new Layer{settings,
                            dir,
                            path,
                            Broker(broker_config_from(settings, PLATFORM_MACOS), env, system_consume_token()),
                            SafeDelete(settings, dir, path, env, nullptr)};
    layer->safe_delete.attach_broker(&layer->broker);
    layer->brokered_opens_installed = layer->broker.enabled();
    layer->brokered_host_ops_installed = layer->broker.host_ops_enabled();
    layer->safe_delete_installed = settings.safe_delete_enabled;
    layer->diagnostic_installed = !settings.safe_delete_enabled && layer->broker.enabled();
    ::pthread_atfork(before_fork, after_fork, after_fork);
    g_layer.store(layer, std::memory_order_release);  // lives as long as the process
    // Handlers installed by constructors that ran before this one.
    wrap_installed_handlers();
  } catch (const std::exception& e) {
    write_error_line(std::string("[safe-delete] start-up failed: ") + e.what());
  }
}

}  // namespace klimora::safedelete
