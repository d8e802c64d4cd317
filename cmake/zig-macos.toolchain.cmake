# Compiles and links imgstamp for 64-bit x86 macOS against macOS's own headers and libSystem, as
# Zig 0.11 ships them (cmake/zig.toolchain.cmake). Nothing here runs a Mac program: the build
# proves that the portable code compiles and links there (the macos-generic preset).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(IMGSTAMP_ZIG_TARGET x86_64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig.toolchain.cmake)
