# Bare-metal big-endian MIPS32 (24Kc instruction set) with Debian's
# mips-linux-gnu cross toolchain. Nothing of the C library is linked: the
# boot stub and the stand-in kernel bring everything they use.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(CMAKE_ASM_COMPILER mips-linux-gnu-gcc)
set(CMAKE_AR mips-linux-gnu-ar CACHE FILEPATH "")
set(CMAKE_RANLIB mips-linux-gnu-ranlib CACHE FILEPATH "")
set(CMAKE_OBJCOPY mips-linux-gnu-objcopy CACHE FILEPATH "")

# Compiler checks cannot link a program without a C library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(VANE_MIPS_FLAGS "-EB -march=24kc -mabi=32 -mno-abicalls -fno-pic -G 0 -ffreestanding -nostdlib -fno-builtin -mno-check-zero-division -fno-tree-loop-distribute-patterns -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${VANE_MIPS_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${VANE_MIPS_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fno-unwind-tables")
set(CMAKE_ASM_FLAGS_INIT "-EB -march=24kc -mabi=32 -mno-abicalls -fno-pic -G 0")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
