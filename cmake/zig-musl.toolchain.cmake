# Compiles imgstamp, statically linked, for 64-bit x86 Linux with musl as its C library, as Zig 0.11
# ships it (cmake/zig.toolchain.cmake). The programs run on any x86-64 Linux, this one included:
# the suite runs natively (the musl preset).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(IMGSTAMP_ZIG_TARGET x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig.toolchain.cmake)
