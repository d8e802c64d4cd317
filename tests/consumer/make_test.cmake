# The README's Make rules as a reader pastes them, run by make -j: the values written out, and the
# values from the linker's symbols for a Cortex-M firmware that a pattern rule links with Debian's
# gcc-arm-none-eabi. Run as a script:
#
#   cmake -DIMGSTAMP=<program> -DWORK_DIR=... [-DMAKE_PROGRAM=...] -P make_test.cmake
#
# make must remove nothing (no .bin or .elf as an intermediate file), every image must be its raw
# image with the fields set, a linker script that moves the stack must stamp every image again,
# and a missing symbol must fail the recipe, saying that it is not defined. WORK_DIR is emptied
# first. Where make or gcc-arm-none-eabi is missing the test says "Skipped for the machine", or
# fails under IMGSTAMP_NO_SKIP (as in CI).
cmake_minimum_required(VERSION 3.25)
get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
include("${CMAKE_CURRENT_LIST_DIR}/readme_blocks.cmake")
foreach(required IMGSTAMP WORK_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

if(NOT MAKE_PROGRAM)
  find_program(MAKE_PROGRAM NAMES gmake make NO_CACHE)
endif()
find_program(arm_gcc arm-none-eabi-gcc NO_CACHE)
if(NOT MAKE_PROGRAM OR NOT arm_gcc)
  set(what "no make or no arm-none-eabi-gcc (apt-get install make gcc-arm-none-eabi libnewlib-arm-none-eabi)")
  if(DEFINED ENV{IMGSTAMP_NO_SKIP})
    message(FATAL_ERROR "cannot run here: ${what}")
  endif()
  message("Skipped for the machine: ${what}")
  return()
endif()
# The recipes run imgstamp by its name, as an installed one.
get_filename_component(imgstamp_dir "${IMGSTAMP}" DIRECTORY)
set(ENV{PATH} "${imgstamp_dir}:$ENV{PATH}")

# Runs make with ARGN in FOLDER, four jobs; status_var, log_var.
function(run_make folder status_var log_var)
  execute_process(COMMAND "${MAKE_PROGRAM}" -j4 ${ARGN} WORKING_DIRECTORY "${folder}"
    RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
  set(${status_var} "${status}" PARENT_SCOPE)
  set(${log_var} "${log}" PARENT_SCOPE)
endfunction()

# FILE is INPUT, at least 272 bytes, byte for byte but for the two fields, which hold STACK and
# HEAP.
function(expect_copy file input stack heap)
  file(READ "${input}" input_hex HEX)
  file(READ "${file}" file_hex HEX)
  string(SUBSTRING "${input_hex}" 0 352 before_stack)
  string(SUBSTRING "${input_hex}" 360 176 between)
  string(SUBSTRING "${input_hex}" 544 -1 after_heap)
  if(NOT file_hex STREQUAL "${before_stack}${stack}${between}${heap}${after_heap}")
    message(FATAL_ERROR "${file} is not ${input} with the fields ${stack} and ${heap}")
  endif()
endfunction()

# The values written out: two raw images stamped side by side.
set(values "${WORK_DIR}/values")
readme_block("${source_dir}/README.md" make "^STACK := " values_rules)
file(WRITE "${values}/Makefile" "${values_rules}")
foreach(name IN ITEMS a b)
  file(COPY_FILE "${source_dir}/examples/sample.img" "${values}/${name}.bin")
endforeach()
run_make("${values}" status log a.img b.img)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make a.img b.img: ${status}\n${log}")
endif()
foreach(name IN ITEMS a b)
  expect_copy("${values}/${name}.img" "${values}/${name}.bin" 801fff00 00100000)
endforeach()

# The values from the symbols: six firmwares, each linked by a pattern rule, turned into its raw
# image and stamped, as make chains them, and one whose linker script defines no heap size.
set(symbols "${WORK_DIR}/symbols")
readme_block("${source_dir}/README.md" make "^NM +:= " symbol_rules)
file(COPY "${CMAKE_CURRENT_LIST_DIR}/board/" DESTINATION "${symbols}")
file(READ "${symbols}/board.ld" script)
string(REPLACE "_Min_Heap_Size = 0x200;\n" "" no_heap_script "${script}")
file(WRITE "${symbols}/no-heap.ld" "${no_heap_script}")
set(firmwares fw1 fw2 fw3 fw4 fw5 fw6)
foreach(name IN LISTS firmwares ITEMS no_heap)
  file(COPY_FILE "${symbols}/main.c" "${symbols}/${name}.c")
endforeach()
file(WRITE "${symbols}/Makefile" "${symbol_rules}
# Added by the test: each firmware linked by a pattern rule, which makes its .elf an intermediate
# file that make would remove, as its .bin.
CC      := arm-none-eabi-gcc
LDSCRIPT = board.ld
no_heap.elf: LDSCRIPT = no-heap.ld
%.elf: %.c startup.s $(LDSCRIPT)
\t$(CC) -mcpu=cortex-m4 -mthumb -nostartfiles --specs=nosys.specs -T $(LDSCRIPT) -o $@ $< startup.s
")
set(images ${firmwares})
list(TRANSFORM images APPEND .img)

# Every image: nothing removed, each one its own raw image with board.ld's values.
function(make_images stack heap)
  run_make("${symbols}" status log ${images})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "make -j4 ${images}: ${status}\n${log}")
  endif()
  if(log MATCHES "(^|\n)rm ")
    message(FATAL_ERROR "make removed files:\n${log}")
  endif()
  foreach(name IN LISTS firmwares)
    foreach(kept IN ITEMS ${name}.elf ${name}.bin)
      if(NOT EXISTS "${symbols}/${kept}")
        message(FATAL_ERROR "make removed ${kept}:\n${log}")
      endif()
    endforeach()
    expect_copy("${symbols}/${name}.img" "${symbols}/${name}.bin" ${stack} ${heap})
  endforeach()
endfunction()
make_images(20010000 00000200)

# The linker script moves the stack: every firmware linked and stamped again.
string(REPLACE "_estack = ORIGIN(RAM) + LENGTH(RAM);" "_estack = ORIGIN(RAM) + LENGTH(RAM) - 0x100;"
       moved "${script}")
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
file(WRITE "${symbols}/board.ld" "${moved}")
make_images(2000ff00 00000200)

# No heap size in the link: the recipe fails, saying so, and no image is made.
run_make("${symbols}" status log no_heap.img)
string(FIND "${log}" "no_heap.elf: _Min_Heap_Size is not defined" at)
if(status EQUAL 0 OR at EQUAL -1)
  message(FATAL_ERROR "make no_heap.img did not fail with 'is not defined':\n${log}")
endif()
if(EXISTS "${symbols}/no_heap.img")
  message(FATAL_ERROR "make no_heap.img failed, and made no_heap.img")
endif()
