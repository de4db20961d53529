# The libraries of a Windows build, under the names the Linux build finds them
# by, so that the rest of the build reads the same on both systems.
# HEARTH_WINDOWS_DEPS is the prefix that scripts/build-windows fills:
#   include/   symlinks to the header-only libraries (Boost, toml++, fmt) and
#              the headers of what is cross-built (nghttp2, GoogleTest); never
#              the whole of /usr/include, whose glibc headers break MinGW
#   lib/       libnghttp2.a (Debian's source of the installed version) and
#              GoogleTest's libraries (from Debian's googletest sources)
set(HEARTH_WINDOWS_DEPS "" CACHE PATH "Prefix of the Windows build's libraries (scripts/build-windows fills it)")
if(NOT HEARTH_WINDOWS_DEPS OR NOT EXISTS "${HEARTH_WINDOWS_DEPS}/lib/libnghttp2.a")
  message(FATAL_ERROR "HEARTH_WINDOWS_DEPS must name the prefix that scripts/build-windows fills")
endif()
set(hearth_deps_include "${HEARTH_WINDOWS_DEPS}/include")
set(hearth_deps_lib "${HEARTH_WINDOWS_DEPS}/lib")

# Asio needs Windows sockets (and bcrypt for its pipes); Windows 10 is the oldest system Hearth runs on
# (SetThreadDescription, virtual-terminal processing). BOOST_SYSTEM_USE_UTF8:
# the texts of Asio's errors (a refused bind, a failed accept) come in UTF-8,
# as Hearth writes them, not in the console's ANSI code page.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${hearth_deps_include}"
  INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00;WIN32_LEAN_AND_MEAN;NOMINMAX;BOOST_SYSTEM_USE_UTF8"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock;bcrypt")

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${hearth_deps_include}")

add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
set_target_properties(tomlplusplus::tomlplusplus PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${hearth_deps_include}")

add_library(PkgConfig::NGHTTP2 STATIC IMPORTED)
set_target_properties(PkgConfig::NGHTTP2 PROPERTIES
  IMPORTED_LOCATION "${hearth_deps_lib}/libnghttp2.a"
  INTERFACE_INCLUDE_DIRECTORIES "${hearth_deps_include}"
  INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB
  INTERFACE_LINK_LIBRARIES ws2_32)

add_library(GTest::gtest STATIC IMPORTED)
set_target_properties(GTest::gtest PROPERTIES
  IMPORTED_LOCATION "${hearth_deps_lib}/libgtest.a"
  INTERFACE_INCLUDE_DIRECTORIES "${hearth_deps_include}")
add_library(GTest::gtest_main STATIC IMPORTED)
set_target_properties(GTest::gtest_main PROPERTIES
  IMPORTED_LOCATION "${hearth_deps_lib}/libgtest_main.a"
  INTERFACE_LINK_LIBRARIES GTest::gtest)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
