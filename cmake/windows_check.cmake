# The Windows check's dependencies. With KLIMORA_WINDOWS_LIBS (the directory
# scripts/windows_libs.sh prints: libssh over mbedTLS, cross-built from
# Debian's sources) every program links; without it,
# Debian's headers (architecture-independent C and C++ declarations) stand in
# so that what needs libssh compiles, and only the engines link. GoogleTest is
# built from Debian's source package either way.
set(KLIMORA_WINDOWS_LIBS "" CACHE PATH "Cross-built Windows libraries (scripts/windows_libs.sh)")
set(KLIMORA_WINDOWS_LINK OFF)
if(KLIMORA_WINDOWS_LIBS)
  foreach(f lib/libssh.a lib/libmbedtls.a lib/libmbedx509.a lib/libmbedcrypto.a)
    if(NOT EXISTS ${KLIMORA_WINDOWS_LIBS}/${f})
      message(FATAL_ERROR "${KLIMORA_WINDOWS_LIBS}/${f} is missing: run scripts/windows_libs.sh")
    endif()
  endforeach()
  set(KLIMORA_WINDOWS_LINK ON)
  enable_language(RC)
  message(STATUS "Windows libraries: ${KLIMORA_WINDOWS_LIBS}")
endif()

# Debian's headers through symbolic links in the build tree: adding
# /usr/include itself would put Linux's C library before mingw-w64's.
set(KLIMORA_DEBIAN_HEADERS ${CMAKE_BINARY_DIR}/debian-headers)
set(KLIMORA_DEBIAN_ARCH_HEADERS ${CMAKE_BINARY_DIR}/debian-arch-headers)
file(MAKE_DIRECTORY ${KLIMORA_DEBIAN_HEADERS} ${KLIMORA_DEBIAN_ARCH_HEADERS})
if(KLIMORA_WINDOWS_LINK)
  # The cross-built libraries' headers come first; only CLI11 (header-only)
  # is taken from Debian.
  include_directories(SYSTEM ${KLIMORA_WINDOWS_LIBS}/include)
  set(KLIMORA_DEBIAN_HEADER_ENTRIES CLI)
else()
  set(KLIMORA_DEBIAN_HEADER_ENTRIES libssh CLI openssl)
endif()
foreach(entry ${KLIMORA_DEBIAN_HEADER_ENTRIES})
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: scripts/windows.sh installs it")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${KLIMORA_DEBIAN_HEADERS}/${entry} SYMBOLIC)
endforeach()
# OpenSSL's configuration header lives in the multiarch directory.
file(GLOB KLIMORA_OPENSSL_ARCH_DIR LIST_DIRECTORIES true /usr/include/*-linux-gnu/openssl)
list(GET KLIMORA_OPENSSL_ARCH_DIR 0 KLIMORA_OPENSSL_ARCH_DIR)
file(CREATE_LINK ${KLIMORA_OPENSSL_ARCH_DIR} ${KLIMORA_DEBIAN_ARCH_HEADERS}/openssl SYMBOLIC)
# System includes: the libraries' own warnings do not trip -Werror.
include_directories(SYSTEM ${KLIMORA_DEBIAN_HEADERS} ${KLIMORA_DEBIAN_ARCH_HEADERS})

# The libraries behind those headers. Without the cross-built libraries they
# only carry what the headers need and are linked into nothing.
add_library(PkgConfig::LIBSSH INTERFACE IMPORTED)
set_target_properties(PkgConfig::LIBSSH PROPERTIES INTERFACE_COMPILE_DEFINITIONS LIBSSH_STATIC=1)
add_library(PkgConfig::LIBCRYPTO INTERFACE IMPORTED)
if(KLIMORA_WINDOWS_LINK)
  set(KLIMORA_MBEDTLS_LIBS
    ${KLIMORA_WINDOWS_LIBS}/lib/libmbedtls.a ${KLIMORA_WINDOWS_LIBS}/lib/libmbedx509.a
    ${KLIMORA_WINDOWS_LIBS}/lib/libmbedcrypto.a bcrypt advapi32)
  set_target_properties(PkgConfig::LIBSSH PROPERTIES INTERFACE_LINK_LIBRARIES
    "${KLIMORA_WINDOWS_LIBS}/lib/libssh.a;${KLIMORA_MBEDTLS_LIBS};ws2_32;iphlpapi;Threads::Threads")
  # The write backups' digests come from mbedTLS, already linked for libssh.
  set_target_properties(PkgConfig::LIBCRYPTO PROPERTIES INTERFACE_LINK_LIBRARIES "${KLIMORA_MBEDTLS_LIBS}")
  set(KLIMORA_SHA256_SOURCE sha256_mbedtls.cc)
endif()

if(KLIMORA_TESTS)
  # GoogleTest from Debian's source package, built for Windows.
  set(KLIMORA_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
  if(NOT EXISTS ${KLIMORA_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest's sources are missing (apt-get install googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${KLIMORA_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()

  # The tests find the source tree through KLIMORA_SOURCE_DIR as a Windows
  # path: under Wine the drive Z: is the root of the Linux file system, and
  # Windows takes '/' as a separator.
  set(KLIMORA_TEST_SOURCE_DIR "Z:${CMAKE_SOURCE_DIR}")
  set(KLIMORA_TEST_BIN_DIR "Z:${CMAKE_BINARY_DIR}/bin")
endif()

# Every program and test starts without DLLs of the compiler beside it.
add_link_options(-static -static-libgcc -static-libstdc++)
