// The console's window on Windows: a Win32 window that hosts the system's
// WebView2 runtime. The few
// WebView2 calls the window needs are declared here as the runtime's COM
// interfaces present them (only their leading methods, in order); the
// runtime's loader (WebView2Loader.dll, delivered beside the program) is
// loaded at run time, so the program starts, and falls back to the browser,
// on a machine without it. Built on Windows only.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <exception>
#include <string>

#include "common/app_dir.h"
#include "common/desktop.h"
#include "common/run_log.h"
#include "common/version.h"
#include "window/window.h"

namespace klimora::webui {

namespace {

constexpr wchar_t WINDOW_TITLE[] = L"Klimora v" KLIMORA_VERSION;
constexpr wchar_t WINDOW_CLASS[] = L"KlimoraConsoleWindow";
constexpr COLORREF BACKGROUND = RGB(0x0b, 0x12, 0x20);
constexpr int MIN_WIDTH = 1024;
constexpr int MIN_HEIGHT = 660;

// ---- the WebView2 interfaces used, leading methods only

struct WebView2 : IUnknown {
  // Slots follow IUnknown's three in the runtime's order; only Navigate is called, and the earlier
  // entries keep it at the right offset.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(IUnknown** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
};

// Declared in slot order up to get_CoreWebView2; of these only put_Bounds, Close and
// get_CoreWebView2 are called.
struct WebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown* handler, INT64* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(INT64 token) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown* handler, INT64* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(INT64 token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown* handler, INT64* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(INT64 token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown* handler, INT64* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(INT64 token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown* handler, INT64* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(INT64 token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(WebView2** view) = 0;
};

struct WebView2Environment : IUnknown {
  // The one method after IUnknown, called from on_environment.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent, IUnknown* handler) = 0;
};

// {4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}: environment created
constexpr GUID ENVIRONMENT_DONE = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// {6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}: controller created
constexpr GUID CONTROLLER_DONE = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                      IUnknown* options, IUnknown* handler);

// ---- state of the one window

struct WindowRun {
  // The window handle, the page address in UTF-16, and the controller and view once created.
  // closed_by_operator tells a close from a failure, whose first text is kept in failure.
  HWND hwnd = nullptr;
  std::wstring url;
  WebView2Controller* controller = nullptr;
  WebView2* view = nullptr;
  bool closed_by_operator = false;
  std::string failure;
};
// A global because window_proc and the completion callbacks receive no user pointer; it points at
// show_window's local state only while show_window runs.
WindowRun* g_run = nullptr;

// Only the first failure text is kept. Destroying the window posts the quit through WM_DESTROY, so
// the message loop ends with closed_by_operator still false.
void fail_now(const std::string& text) {
  if (g_run->failure.empty()) g_run->failure = text;
  if (g_run->hwnd != nullptr) DestroyWindow(g_run->hwnd);
}

// Example: "no view" with E_FAIL gives "no view (HRESULT 0x80004005)".
std::string hresult_text(const char* what, HRESULT hr) {
  char buf[96];
  wsprintfA(buf, "%s (HRESULT 0x%08lX)", what, static_cast<unsigned long>(hr));
  return buf;
}

// A completion callback of the runtime: one Invoke(HRESULT, result).
template <const GUID& Iid, typename Result>
class Completion : public IUnknown {
 public:
  using Done = void (*)(HRESULT, Result*);
  explicit Completion(Done done) : done_(done) {}
  // Invoke is the first new virtual, so it sits right after IUnknown's three slots, where the
  // runtime calls the handler. It forwards hr and the result, and always answers S_OK.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT hr, Result* result) {
    done_(hr, result);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // Answers for IUnknown and for the one handler id given as the template argument.
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, Iid)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
  // The count starts at 1 for the creator; the object deletes itself when the last Release brings
  // it to zero.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return n;
  }

 private:
  // Private, so only Release can delete the object.
  virtual ~Completion() = default;
  LONG refs_ = 1;
  Done done_;
};

// Does nothing until the controller exists; on_controller calls it once the controller is stored,
// and WM_SIZE calls it after that.
void fit_view() {
  if (g_run->controller == nullptr) return;
  RECT area{};
  GetClientRect(g_run->hwnd, &area);
  g_run->controller->put_Bounds(area);
}

void on_controller(HRESULT hr, WebView2Controller* controller) {
  if (FAILED(hr) || controller == nullptr) return fail_now(hresult_text("WebView2 could not create its view", hr));
  // The controller is AddRef'd because it is kept past the callback; show_window Closes and
  // Releases it after the loop.
  controller->AddRef();
  g_run->controller = controller;
  if (FAILED(controller->get_CoreWebView2(&g_run->view)) || g_run->view == nullptr)
    return fail_now("WebView2 gave no web view");
  fit_view();
  g_run->view->Navigate(g_run->url.c_str());
}

void on_environment(HRESULT hr, WebView2Environment* env) {
  if (FAILED(hr) || env == nullptr) return fail_now(hresult_text("the WebView2 runtime is not available", hr));
  // Created with one reference, which is released after the call; by COM convention the runtime
  // holds its own reference while it still needs the handler.
  auto* done = new Completion<CONTROLLER_DONE, WebView2Controller>(on_controller);
  const HRESULT created = env->CreateCoreWebView2Controller(g_run->hwnd, done);
  done->Release();
  // A failed start destroys the window, which ends the message loop.
  if (FAILED(created)) fail_now(hresult_text("WebView2 could not create its view", created));
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      // Sets the smallest size the operator can drag the window to.
      info->ptMinTrackSize.x = MIN_WIDTH;
      info->ptMinTrackSize.y = MIN_HEIGHT;
      return 0;
    }
    case WM_SIZE:
      fit_view();
      return 0;
    case WM_CLOSE:
      // The close is marked as the operator's before the window is destroyed; WM_DESTROY then
      // posts the quit that ends GetMessageW's loop.
      g_run->closed_by_operator = true;
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  // The first call only measures the UTF-16 length; the second fills a buffer of exactly that
  // size.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The web view's profile lives under the user's local application data: the
// program's own folder may not be writable.
std::wstring user_data_folder() {
  wchar_t base[MAX_PATH];
  // Empty when the folder cannot be found; show_window then passes null as the user data folder.
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, base))) return {};
  return std::wstring(base) + L"\\Klimora\\WebView2";
}

bool show_window(const std::string& url, const std::string& icon_path) {
  // Beside the program only, never from the search path. The release ships
  // no loader: its absence is the expected way to the browser, not a fault
  // for the run log.
  const std::string loader_path = common::program_dir() + "\\WebView2Loader.dll";
  // A missing loader returns false without a log entry; a loader that is present but fails is
  // logged below.
  if (!common::is_regular_file(loader_path)) return false;
  std::string why;
  void* loader = common::load_module(loader_path, why);
  if (loader == nullptr) {
    common::log_internal_error("WindowError", "WebView2Loader.dll could not be loaded from beside the program: " + why);
    return false;
  }
  auto create_environment =
      reinterpret_cast<CreateEnvironmentFn>(common::module_symbol(loader, "CreateCoreWebView2EnvironmentWithOptions"));
  if (create_environment == nullptr) {
    common::log_internal_error("WindowError", "WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
    return false;
  }

  // Records whether this call started COM, so CoUninitialize runs only to match a successful
  // start.
  const bool com_started = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  WindowRun run;
  run.url = widen(url);
  // Set before the window is created: window_proc can run during CreateWindowExW, and WM_SIZE
  // reads g_run.
  g_run = &run;

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the standard arrow
  wc.hbrBackground = CreateSolidBrush(BACKGROUND);
  wc.lpszClassName = WINDOW_CLASS;
  RegisterClassExW(&wc);

  const WindowSize size = window_size_for_screen(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  // Centres the window. Example: 1366 x 768 with a 1174 x 660 window gives x = 96, y = 54; a
  // non-positive offset falls back to CW_USEDEFAULT.
  const int x = (GetSystemMetrics(SM_CXSCREEN) - size.width) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - size.height) / 2;
  run.hwnd = CreateWindowExW(0, WINDOW_CLASS, WINDOW_TITLE, WS_OVERLAPPEDWINDOW, x > 0 ? x : CW_USEDEFAULT,
                             y > 0 ? y : CW_USEDEFAULT, size.width, size.height, nullptr, nullptr, instance, nullptr);
  if (run.hwnd == nullptr) {
    // Cleared on this early return, so g_run does not keep pointing at the local run.
    g_run = nullptr;
    if (com_started) CoUninitialize();
    common::log_internal_error("WindowError", "the window could not be created");
    return false;
  }
  if (common::is_regular_file(icon_path)) {
    const std::wstring icon_file = widen(icon_path);
    if (HANDLE big = LoadImageW(nullptr, icon_file.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                GetSystemMetrics(SM_CYICON), LR_LOADFROMFILE))
      SendMessageW(run.hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    if (HANDLE small = LoadImageW(nullptr, icon_file.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                  GetSystemMetrics(SM_CYSMICON), LR_LOADFROMFILE))
      SendMessageW(run.hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  }
  // The view's own background until the page paints.
  SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", L"FF0B1220");
  ShowWindow(run.hwnd, SW_SHOWNORMAL);
  UpdateWindow(run.hwnd);

  // Starts the asynchronous chain: on_environment asks for the controller, and on_controller sizes
  // the view and navigates. Either one may end the window through fail_now.
  auto* done = new Completion<ENVIRONMENT_DONE, WebView2Environment>(on_environment);
  const std::wstring data_folder = user_data_folder();
  const HRESULT started = create_environment(nullptr, data_folder.empty() ? nullptr : data_folder.c_str(), nullptr, done);
  done->Release();
  if (FAILED(started)) fail_now(hresult_text("the WebView2 runtime is not available", started));

  MSG msg;
  // Runs until WM_QUIT (GetMessageW returns 0) or an error (-1).
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  if (run.controller != nullptr) {
    // The controller is closed before its reference is released; the view's reference is released
    // separately.
    run.controller->Close();
    run.controller->Release();
  }
  if (run.view != nullptr) run.view->Release();
  g_run = nullptr;
  if (com_started) CoUninitialize();

  // A recorded failure wins over the close flag and is logged once here.
  if (!run.failure.empty()) {
    common::log_internal_error("WindowError", run.failure);
    return false;
  }
  return run.closed_by_operator;
}

}  // namespace

// Any exception thrown while setting up the window, for example while finding the program's
// folder, is logged and yields false, so the console falls back to the browser.
bool run_window(const std::string& url, const std::string& icon_path) {
  try {
    return show_window(url, icon_path);
  } catch (const std::exception& e) {
    common::log_internal_error(common::type_name_of(e), e.what());
  } catch (...) {
    common::log_internal_error("Error", "unknown failure in the window");
  }
  return false;
}

}  // namespace klimora::webui
