# A Cortex-M board's toolchain file, as firmware projects write them, for the cross builds of
# tests/consumer/cross_test.cmake: Debian's gcc-arm-none-eabi and newlib, the target's tree under
# /usr/lib/arm-none-eabi, libraries, headers and packages looked for there alone, programs on the
# build machine. The emulator stands for qemu-arm, and refuses to run anything: imgstamp is a
# program of the build machine, which no step and no test may start through it.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_C_FLAGS_INIT "-mcpu=cortex-m4 -mthumb")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=cortex-m4 -mthumb")
set(CMAKE_ASM_FLAGS_INIT "-mcpu=cortex-m4 -mthumb")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostartfiles --specs=nosys.specs")
# No program of the target links without the board's startup code and linker script.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH /usr/lib/arm-none-eabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/board-emulator.sh)

# With -DBOARD_SYSROOT=/usr/lib/arm-none-eabi, the same tree is the compiler's sysroot too, as a
# toolchain file that sets CMAKE_SYSROOT has it (packages are then re-rooted into it as well).
if(BOARD_SYSROOT)
  set(CMAKE_SYSROOT ${BOARD_SYSROOT})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BOARD_SYSROOT)
