# What a build log says of a stamp or a check that fails: cmake/imgstamp_run.cmake, the step that
# imgstamp_stamp() and imgstamp_check() make, run as the build runs it, on cases that the program
# refuses or fails, and on ELF files, which the step refuses itself. Run as a script:
#
#   cmake -DIMGSTAMP=<program> -DWORK_DIR=... -P run_script_test.cmake
#
# Each case must fail, with the step's English line and the program's own line, the Japanese one
# shown as Japanese text, and leave what the case names as it was. Linux only (/dev/full,
# /proc/self/mem). WORK_DIR is emptied first.
cmake_minimum_required(VERSION 3.25)
get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
foreach(required IMGSTAMP WORK_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(w "${WORK_DIR}")
file(COPY_FILE "${source_dir}/examples/sample.img" "${w}/in.img")
file(COPY_FILE "${source_dir}/examples/sample.img" "${w}/image.img")
file(MAKE_DIRECTORY "${w}/folder")
file(CREATE_LINK "${w}/in.img" "${w}/in-link.img" SYMBOLIC)
# An ELF file: the program itself.
file(COPY_FILE "${IMGSTAMP}" "${w}/firmware.elf")
file(SHA256 "${w}/firmware.elf" elf_sum)
file(SHA256 "${w}/image.img" image_sum)

# Runs the step with MODE and the -D settings in ARGN (STACK 1 and HEAP 2 unless set), which
# must fail with a message holding EXPECTED (white space as one space each).
function(expect_failure name expected mode)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DCALLER=imgstamp_stamp "-DIMGSTAMP=${IMGSTAMP}"
                          -DSTACK=1 -DHEAP=2 -DMODE=${mode} ${ARGN}
                          -P "${source_dir}/cmake/imgstamp_run.cmake"
    RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
  string(REGEX REPLACE "[ \t\n]+" " " log "${log}")
  string(REGEX REPLACE "[ \t\n]+" " " expected "${expected}")
  string(FIND "${log}" "${expected}" at)
  if(status EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "${name}: the step did not fail with '${expected}':\n${log}")
  endif()
endfunction()

set(no_input "there is no input file: INPUT")
set(no_input_end "is missing, cannot be opened for reading, or is a folder. imgstamp said: 入力ファイルがありません")
expect_failure(missing_input
  "imgstamp_stamp: imgstamp did not stamp ${w}/out.img from ${w}/none.img with 1 2 (status 1): ${no_input} ${w}/none.img ${no_input_end}"
  copy "-DINPUT=${w}/none.img" "-DOUTPUT=${w}/out.img")
expect_failure(folder_input "${no_input} ${w}/folder ${no_input_end}"
  copy "-DINPUT=${w}/folder" "-DOUTPUT=${w}/out.img")
expect_failure(same_file
  "the input file and the output file are the same: INPUT ${w}/in.img and OUTPUT ${w}/in-link.img are the same file, by name or by a link. imgstamp said: 入力ファイルと出力ファイルが同じです"
  copy "-DINPUT=${w}/in.img" "-DOUTPUT=${w}/in-link.img")
expect_failure(output_cannot_be_created
  "the output file cannot be created: OUTPUT ${w}/no/such/folder/out.img cannot be written: its folder does not let this user make a file, it is a folder, or the disk has no room for it. imgstamp said: 出力ファイルを作成できません"
  copy "-DINPUT=${w}/in.img" "-DOUTPUT=${w}/no/such/folder/out.img")
expect_failure(input_cannot_be_read
  "(status 1): the input file cannot be read: a read of INPUT /proc/self/mem failed before its end. imgstamp said: 入力ファイルを読み込めません"
  copy "-DINPUT=/proc/self/mem" "-DOUTPUT=${w}/out.img")
expect_failure(write_failed
  "imgstamp did not stamp /dev/full from ${w}/in.img with 1 2 (status 255): a write failed (a full disk, a file-size limit or a quota, say): the status is -1. imgstamp said: (nothing)"
  copy "-DINPUT=${w}/in.img" "-DOUTPUT=/dev/full")
expect_failure(no_digit
  "(status 1): not one of the forms, or a value with no digit: the values zz and 2: a value with no hexadecimal digit is refused. imgstamp said: Usage:IMGSTAMP stack_address heep_size intput output"
  copy -DSTACK=zz "-DINPUT=${w}/in.img" "-DOUTPUT=${w}/out.img")
# A command in front of the program, as an emulator is, that a signal kills.
file(WRITE "${w}/killed.sh" "#!/bin/sh\nkill -KILL $$\n")
file(CHMOD "${w}/killed.sh" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
expect_failure(killed
  "with 1 2 (Subprocess killed): imgstamp did not end by itself: a signal ended it, or it did not start."
  copy "-DEMULATOR=${w}/killed.sh" "-DINPUT=${w}/in.img" "-DOUTPUT=${w}/out.img")
if(EXISTS "${w}/out.img")
  message(FATAL_ERROR "a failed step left ${w}/out.img")
endif()

expect_failure(in_place_missing
  "imgstamp did not stamp ${w}/none.img in place with 1 2 (status 1): imgstamp refused the run. imgstamp said: imgstamp: ${w}/none.img: No such file or directory"
  in-place "-DIMAGE=${w}/none.img")
expect_failure(check_differs
  "imgstamp_stamp: ${w}/image.img does not hold 1 2, or cannot be read (status 1). imgstamp said: imgstamp: ${w}/image.img: holds"
  check "-DIMAGE=${w}/image.img")

# ELF files, refused before the program runs, and left as they were.
set(elf "is an ELF file (it starts with 7F 45 4C 46), not a raw image: the fields are the raw image's, such as the one that objcopy -O binary makes of it.")
expect_failure(elf_in_place "imgstamp_stamp: IMAGE ${w}/firmware.elf ${elf} Give that image as IMAGE."
  in-place "-DIMAGE=${w}/firmware.elf")
expect_failure(elf_check "IMAGE ${w}/firmware.elf ${elf}" check "-DIMAGE=${w}/firmware.elf")
expect_failure(elf_input "INPUT ${w}/firmware.elf ${elf} Give that image as INPUT."
  copy "-DINPUT=${w}/firmware.elf" "-DOUTPUT=${w}/out.img")
file(SHA256 "${w}/firmware.elf" elf_sum_after)
file(SHA256 "${w}/image.img" image_sum_after)
if(NOT elf_sum_after STREQUAL elf_sum OR NOT image_sum_after STREQUAL image_sum OR
   EXISTS "${w}/out.img")
  message(FATAL_ERROR "a refused step changed ${w}/firmware.elf or ${w}/image.img, or made out.img")
endif()
