# Cross-compiles imgstamp for another Linux architecture with Debian's cross g++ and runs the tests
# there under qemu-user (qemu-user-static). One file for every target, picked by its GNU triplet:
#
#   IMGSTAMP_CROSS_TRIPLET   aarch64-linux-gnu    (g++-aarch64-linux-gnu: arm64)
#                            arm-linux-gnueabihf  (g++-arm-linux-gnueabihf: armhf, ARMv7)
#                            s390x-linux-gnu      (g++-s390x-linux-gnu: big-endian s390x)
#                            i686-linux-gnu       (g++-i686-linux-gnu: 32-bit x86, run natively)
#
# CMAKE_SYSTEM_PROCESSOR is what `uname -m` says on such a machine, as a native build there would
# set it: it names the tarball (imgstamp-VERSION-linux-aarch64.tar.gz).
if(NOT IMGSTAMP_CROSS_TRIPLET)
  message(FATAL_ERROR "Set IMGSTAMP_CROSS_TRIPLET: -DIMGSTAMP_CROSS_TRIPLET=aarch64-linux-gnu, say")
endif()
# try_compile projects read this file again, and need the triplet too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES IMGSTAMP_CROSS_TRIPLET)

set(processor_of_aarch64-linux-gnu aarch64)
set(processor_of_arm-linux-gnueabihf armv7l)
set(processor_of_s390x-linux-gnu s390x)
set(processor_of_i686-linux-gnu i686)
set(qemu_of_aarch64-linux-gnu aarch64)
set(qemu_of_arm-linux-gnueabihf arm)
set(qemu_of_s390x-linux-gnu s390x)
if(NOT DEFINED processor_of_${IMGSTAMP_CROSS_TRIPLET})
  message(FATAL_ERROR "No cross target ${IMGSTAMP_CROSS_TRIPLET}: see ${CMAKE_CURRENT_LIST_FILE}")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${processor_of_${IMGSTAMP_CROSS_TRIPLET}})
set(CMAKE_C_COMPILER ${IMGSTAMP_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${IMGSTAMP_CROSS_TRIPLET}-g++)

# The target's C library and headers, as Debian's cross packages install them.
set(target_root /usr/${IMGSTAMP_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${target_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(IMGSTAMP_CROSS_TRIPLET STREQUAL "arm-linux-gnueabihf")
  # ARM's unwinding tables name a personality routine of libgcc_s (__aeabi_unwind_cpp_pr0) even in
  # code that throws nothing: linked in, the program needs the C library alone, as elsewhere.
  set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-static-libgcc")
endif()

if(DEFINED qemu_of_${IMGSTAMP_CROSS_TRIPLET})
  # The emulator runs the test programs, and the tests put it in front of the tool they run
  # (IMGSTAMP_RUNNER): nothing to register with the kernel, no root, no state outside the build.
  find_program(IMGSTAMP_QEMU qemu-${qemu_of_${IMGSTAMP_CROSS_TRIPLET}}-static)
  if(IMGSTAMP_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${IMGSTAMP_QEMU} -L ${target_root})
  else()
    message(STATUS "No qemu-${qemu_of_${IMGSTAMP_CROSS_TRIPLET}}-static: the tests cannot run "
                   "(apt-get install qemu-user-static)")
  endif()
else()
  # An x86-64 kernel runs 32-bit x86 programs itself. The host has no 32-bit C library of its own
  # (that would be g++-multilib's, which conflicts with the cross compilers): the programs built
  # here load the cross package's, by its full path. Only the tests run them; the packages are
  # not made from this target.
  set(CMAKE_EXE_LINKER_FLAGS_INIT
      "-Wl,--dynamic-linker=${target_root}/lib/ld-linux.so.2 -Wl,-rpath,${target_root}/lib")
endif()
