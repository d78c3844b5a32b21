# The console's window and browser front: klimora_window.
# run_window loads the GTK 3 + WebKitGTK 4.1 window from a module of its own,
# built when pkg-config finds both; without the module (or when it cannot
# load) run_window reports failure and the console falls back to the browser.
# Serving the page never loads GTK or WebKit.
if(NOT WIN32)
  pkg_check_modules(KLIMORA_WEBKIT IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
endif()

set(KLIMORA_WINDOW_DIR ${CMAKE_CURRENT_LIST_DIR})
if(WIN32)
  # The system's web view (WebView2), loaded at run time by window_win.cc.
  add_library(klimora_window STATIC ${KLIMORA_WINDOW_DIR}/window_win.cc
                                    ${KLIMORA_WINDOW_DIR}/window_size.cc
                                    ${KLIMORA_WINDOW_DIR}/browser_open.cc)
else()
  add_library(klimora_window STATIC ${KLIMORA_WINDOW_DIR}/window_loader.cc
                                    ${KLIMORA_WINDOW_DIR}/window_size.cc
                                    ${KLIMORA_WINDOW_DIR}/browser_open.cc)
endif()
target_include_directories(klimora_window PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(klimora_window PUBLIC klimora_common)
if(WIN32)
  target_link_libraries(klimora_window PUBLIC ole32 user32 gdi32 shell32)
endif()

if(KLIMORA_WEBKIT_FOUND AND NOT WIN32)
  add_library(klimora_window_gtk MODULE ${KLIMORA_WINDOW_DIR}/window_gtk.cc
                                        ${KLIMORA_WINDOW_DIR}/window_size.cc
                                        ${CMAKE_SOURCE_DIR}/src/common/app_dir.cc
                                        ${CMAKE_SOURCE_DIR}/src/common/run_log.cc
                                        ${CMAKE_SOURCE_DIR}/src/common/local_time.cc
                                        ${KLIMORA_PLATFORM_SOURCE})
  # Imported targets' include directories are system includes: GTK's headers
  # do not trip -Wpedantic -Werror.
  target_link_libraries(klimora_window_gtk PRIVATE PkgConfig::KLIMORA_WEBKIT ${KLIMORA_PLATFORM_LIBS})
  target_include_directories(klimora_window_gtk PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  set_target_properties(klimora_window_gtk PROPERTIES
    OUTPUT_NAME klimora-window-gtk
    LIBRARY_OUTPUT_DIRECTORY ${KLIMORA_BIN_DIR})
  message(STATUS "klimora window: WebKitGTK ${KLIMORA_WEBKIT_webkit2gtk-4.1_VERSION}")
else()
  message(STATUS "klimora window: WebKitGTK 4.1 not found; the console will use the browser")
endif()

klimora_test(window_size_test ${KLIMORA_WINDOW_DIR}/window_size_test.cc LIBS klimora_window)
if(WIN32 AND TARGET window_size_test AND NOT MSVC)
  # The test uses only the size rule; take in every object of the window too,
  # so the WebView2 window is linked (its imports resolved) in the Windows check.
  target_link_options(window_size_test PRIVATE
    -Wl,--whole-archive $<TARGET_FILE:klimora_window> -Wl,--no-whole-archive)
endif()
