# The dependencies of a native Windows build from vcpkg (vcpkg.json), under
# the names the rest of the build uses for Debian's pkg-config packages.
find_package(libssh CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
if(KLIMORA_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()

add_library(PkgConfig::LIBSSH INTERFACE IMPORTED)
set_target_properties(PkgConfig::LIBSSH PROPERTIES INTERFACE_LINK_LIBRARIES ssh)
add_library(PkgConfig::LIBCRYPTO INTERFACE IMPORTED)
set_target_properties(PkgConfig::LIBCRYPTO PROPERTIES INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
# CLI11 is used through klimora_common's command-line helper.
link_libraries(CLI11::CLI11)
set(KLIMORA_VCPKG ON)
