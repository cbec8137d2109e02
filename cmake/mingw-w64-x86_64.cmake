# Cross build for Windows 10/11 x64 with Debian's mingw-w64 (POSIX thread
# model, so std::thread and std::mutex work), linking libgcc, libstdc++ and
# winpthread statically: the programs need no DLL beyond the system's.
#
# The libraries the program uses come from scripts/build-windows-deps.sh, which
# builds them into a cache outside the source tree. The prefix is taken from
# VELKRIN_WINDOWS_DEPS (cache or environment), else asked of that script.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(_velkrin_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_velkrin_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_velkrin_triple}-g++-posix)
set(CMAKE_ASM_COMPILER ${_velkrin_triple}-gcc-posix)
set(CMAKE_RC_COMPILER ${_velkrin_triple}-windres)

# Windows 10 as the oldest target: the headers then declare everything the
# platform layer uses.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

if(NOT VELKRIN_WINDOWS_DEPS AND DEFINED ENV{VELKRIN_WINDOWS_DEPS})
  set(VELKRIN_WINDOWS_DEPS "$ENV{VELKRIN_WINDOWS_DEPS}")
endif()
if(NOT VELKRIN_WINDOWS_DEPS)
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-windows-deps.sh" --print-prefix
    OUTPUT_VARIABLE VELKRIN_WINDOWS_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _velkrin_rc)
  if(NOT _velkrin_rc EQUAL 0)
    message(FATAL_ERROR "could not determine the Windows dependency prefix")
  endif()
endif()
# try_compile projects read this file again; the environment carries the
# prefix to them without another call of the script.
set(ENV{VELKRIN_WINDOWS_DEPS} "${VELKRIN_WINDOWS_DEPS}")
set(VELKRIN_WINDOWS_DEPS "${VELKRIN_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built Windows libraries")

set(CMAKE_FIND_ROOT_PATH "${VELKRIN_WINDOWS_DEPS}" /usr/${_velkrin_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must see only the cross-built .pc files, never the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} "${VELKRIN_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
