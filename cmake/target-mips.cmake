# The toolchain of the board's user space: big-endian MIPS32 24Kc with
# Debian's mips-linux-gnu cross compiler and its glibc, and the libraries
# tools/target-deps cross-builds into a sysroot (VANE_TARGET_SYSROOT, a
# cache variable or the environment's). The board's C library has a 64-bit
# off_t on every CPU: so has this build (large-file interfaces of glibc).
# Programs run under qemu-mips (user-mode emulation): tests, and the
# gtest discovery at build time.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(CMAKE_C_FLAGS_INIT "-march=24kc -mabi=32 -EB -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-march=24kc -mabi=32 -EB -D_FILE_OFFSET_BITS=64")

if(NOT VANE_TARGET_SYSROOT AND DEFINED ENV{VANE_TARGET_SYSROOT})
  set(VANE_TARGET_SYSROOT $ENV{VANE_TARGET_SYSROOT})
endif()
if(NOT VANE_TARGET_SYSROOT)
  message(FATAL_ERROR "VANE_TARGET_SYSROOT (the sysroot of tools/target-deps) is not set")
endif()
set(VANE_TARGET_SYSROOT ${VANE_TARGET_SYSROOT} CACHE PATH "sysroot of the target's libraries (tools/target-deps)")
# try_compile projects see it too
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANE_TARGET_SYSROOT)

# Libraries named bare (-lcrypt) and the ones a library pulls in come from
# the sysroot as well.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT
    "-L${VANE_TARGET_SYSROOT}/usr/lib -Wl,-rpath-link,${VANE_TARGET_SYSROOT}/usr/lib")
endforeach()
include_directories(SYSTEM ${VANE_TARGET_SYSROOT}/usr/include)

set(CMAKE_FIND_ROOT_PATH ${VANE_TARGET_SYSROOT} /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${VANE_TARGET_SYSROOT}/usr/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${VANE_TARGET_SYSROOT})
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips -L /usr/mips-linux-gnu
  -E LD_LIBRARY_PATH=${VANE_TARGET_SYSROOT}/usr/lib)
