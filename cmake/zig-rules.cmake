# Rules for the Zig toolchains (cmake/zig.toolchain.cmake), read after the platform's own files,
# which would set them otherwise.

# The archiver is zig's too: the host's ar may not know the target's object files (Mach-O).
foreach(lang IN ITEMS C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "\"${IMGSTAMP_ZIG}\" ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "\"${IMGSTAMP_ZIG}\" ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "\"${IMGSTAMP_ZIG}\" ranlib <TARGET>")
  # CMake learns the compiler's ABI with -v, and for macOS asks the linker to be verbose too
  # (-Wl,-v), which zig's linker refuses: without that answer a build knows no pointer size.
  set(CMAKE_${lang}_VERBOSE_FLAG "-v")
endforeach()
