# The console's window and browser front: klimora_window.
# With WebKitGTK 4.1 and GTK 3 (pkg-config) the window is a real web view
# (KLIMORA_HAVE_WEBKIT); without them run_window reports failure and the
# console falls back to the browser.
pkg_check_modules(KLIMORA_WEBKIT IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

set(KLIMORA_WINDOW_DIR ${CMAKE_CURRENT_LIST_DIR})
if(KLIMORA_WEBKIT_FOUND)
  add_library(klimora_window STATIC ${KLIMORA_WINDOW_DIR}/window_gtk.cc
                                    ${KLIMORA_WINDOW_DIR}/window_size.cc
                                    ${KLIMORA_WINDOW_DIR}/browser_open.cc)
  # Imported targets' include directories are system includes: GTK's headers
  # do not trip -Wpedantic -Werror.
  target_link_libraries(klimora_window PUBLIC PkgConfig::KLIMORA_WEBKIT)
  target_compile_definitions(klimora_window PUBLIC KLIMORA_HAVE_WEBKIT)
  message(STATUS "klimora window: WebKitGTK ${KLIMORA_WEBKIT_webkit2gtk-4.1_VERSION}")
else()
  add_library(klimora_window STATIC ${KLIMORA_WINDOW_DIR}/window_none.cc
                                    ${KLIMORA_WINDOW_DIR}/window_size.cc
                                    ${KLIMORA_WINDOW_DIR}/browser_open.cc)
  message(STATUS "klimora window: WebKitGTK 4.1 not found; the console will use the browser")
endif()
target_include_directories(klimora_window PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(klimora_window PUBLIC klimora_common)

klimora_test(window_size_test ${KLIMORA_WINDOW_DIR}/window_size_test.cc LIBS klimora_window)
