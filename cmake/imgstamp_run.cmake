# The build step (or test) that imgstamp_stamp() and imgstamp_check() make: takes the fields from
# a linked file's symbols where asked (imgstamp_symbols.cmake), runs imgstamp, and says in English
# why a stamp was refused or failed. A CMake script, so that the step needs no shell, on Windows
# too.
#
#   cmake -DCALLER=imgstamp_stamp|imgstamp_check -DIMGSTAMP=<program> [-DEMULATOR=<command>]
#         -DSTACK=<value> | -DSTACK_SYMBOL=<name>   -DHEAP=<value> | -DHEAP_SYMBOL=<name>
#         [-DNM=<nm> -DSYMBOLS_FROM=<file>]
#         -DMODE=copy -DINPUT=<in> -DOUTPUT=<out> | -DMODE=in-place -DIMAGE=<file>
#         | -DMODE=check -DIMAGE=<file>
#         -P imgstamp_run.cmake
#
# A field given as a value is passed on as it is. The program's own lines, its statuses and what
# it writes are left as they are: the four-argument form's Shift_JIS line is shown as the Japanese
# it is, beside what it means and what it means here; the other forms' English lines are shown as
# they are. An ELF file as INPUT or IMAGE is refused before the program runs: its bytes 176 to 271
# are its program headers, not an image's fields.
cmake_policy(VERSION 3.15...3.25)

foreach(required IN ITEMS CALLER IMGSTAMP MODE)
  if("${${required}}" STREQUAL "")
    message(FATAL_ERROR "imgstamp_run.cmake: ${required} is not set")
  endif()
endforeach()

if(NOT "${SYMBOLS_FROM}" STREQUAL "")
  include("${CMAKE_CURRENT_LIST_DIR}/imgstamp_symbols.cmake")
endif()
# The functions refuse a field given neither way, so an empty one here is a value whose generator
# expression gives nothing in this configuration.
foreach(field IN ITEMS STACK HEAP)
  if("${${field}}" STREQUAL "")
    message(FATAL_ERROR
      "${CALLER}: ${field} for ${OUTPUT}${IMAGE} is empty in this configuration (its generator "
      "expression gives no value here): give ${field} a value in every configuration")
  endif()
endforeach()

# Stops where FILE, given as KEYWORD, starts as an ELF file does (7F 45 4C 46).
function(refuse_elf keyword file)
  if(EXISTS "${file}" AND NOT IS_DIRECTORY "${file}")
    file(READ "${file}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      message(FATAL_ERROR
        "${CALLER}: ${keyword} ${file} is an ELF file (it starts with 7F 45 4C 46), not a raw "
        "image: the fields are the raw image's, such as the one that objcopy -O binary makes of "
        "it. Give that image as ${keyword}.")
    endif()
  endif()
endfunction()

if(MODE STREQUAL "copy")
  refuse_elf(INPUT "${INPUT}")
  set(arguments "${STACK}" "${HEAP}" "${INPUT}" "${OUTPUT}")
  set(doing "stamp ${OUTPUT} from ${INPUT}")
elseif(MODE STREQUAL "in-place")
  refuse_elf(IMAGE "${IMAGE}")
  set(arguments --in-place "${STACK}" "${HEAP}" "${IMAGE}")
  set(doing "stamp ${IMAGE} in place")
elseif(MODE STREQUAL "check")
  refuse_elf(IMAGE "${IMAGE}")
  set(arguments --check "${STACK}" "${HEAP}" "${IMAGE}")
  set(doing "check ${IMAGE}")
else()
  message(FATAL_ERROR "imgstamp_run.cmake: MODE is copy, in-place or check, not '${MODE}'")
endif()

execute_process(COMMAND ${EMULATOR} "${IMGSTAMP}" ${arguments}
  RESULT_VARIABLE status OUTPUT_VARIABLE said_out ERROR_VARIABLE said_err)
if(status STREQUAL "0")
  return()
endif()

# The four-argument form's refusals, as the program writes them on standard output (Shift_JIS,
# a line feed at the end, CR LF on Windows), in hexadecimal; what each says, in Japanese and in
# English; and what it means for this step.
set(message_names usage no_input same_file cannot_create unreadable)
set(usage_hex "55736167653a494d475354414d5020737461636b5f616464726573732068656570\
5f73697a6520696e74707574206f7574707574")
set(usage_says "Usage:IMGSTAMP stack_address heep_size intput output")
set(usage_means "not one of the forms, or a value with no digit")
set(usage_here "the values ${STACK} and ${HEAP}: a value with no hexadecimal digit is refused")
set(no_input_hex "93fc97cd837483408343838b82aa82a082e882dc82b982f1")
set(no_input_says "入力ファイルがありません")
set(no_input_means "there is no input file")
set(no_input_here "INPUT ${INPUT} is missing, cannot be opened for reading, or is a folder")
set(same_file_hex "93fc97cd837483408343838b82c68f6f97cd837483408343838b82aa93af82b682c582b7")
set(same_file_says "入力ファイルと出力ファイルが同じです")
set(same_file_means "the input file and the output file are the same")
set(same_file_here "INPUT ${INPUT} and OUTPUT ${OUTPUT} are the same file, by name or by a link")
set(cannot_create_hex "8f6f97cd837483408343838b82f08dec90ac82c582ab82dc82b982f1")
set(cannot_create_says "出力ファイルを作成できません")
set(cannot_create_means "the output file cannot be created")
set(cannot_create_here "OUTPUT ${OUTPUT} cannot be written: its folder does not let this user \
make a file, it is a folder, or the disk has no room for it")
set(unreadable_hex "93fc97cd837483408343838b82f093c782dd8d9e82df82dc82b982f1")
set(unreadable_says "入力ファイルを読み込めません")
set(unreadable_means "the input file cannot be read")
set(unreadable_here "a read of INPUT ${INPUT} failed before its end")

set(explanation "")
set(tool_line "")
if(NOT said_out STREQUAL "")
  set(tool_line "${said_out}")
  if(NOT CMAKE_VERSION VERSION_LESS 3.18)
    string(REGEX REPLACE "\r?\n$" "" line "${said_out}")
    string(HEX "${line}" line_hex)
    foreach(name IN LISTS message_names)
      if(line_hex STREQUAL "${${name}_hex}")
        set(tool_line "${${name}_says}")
        set(explanation "${${name}_means}: ${${name}_here}")
      endif()
    endforeach()
  endif()
endif()
string(STRIP "${tool_line}" tool_line)
string(STRIP "${said_err}" said_err)
if(NOT said_err STREQUAL "")
  if(tool_line STREQUAL "")
    set(tool_line "${said_err}")
  else()
    set(tool_line "${tool_line}\n${said_err}")
  endif()
endif()

if(status MATCHES "^(255|-1|4294967295)$")
  set(explanation "a write failed (a full disk, a file-size limit or a quota, say): the status is -1")
elseif(NOT status MATCHES "^[0-9]+$")
  # execute_process names the signal, or the failure to start the program, in place of a status.
  set(explanation "imgstamp did not end by itself: a signal ended it, or it did not start")
elseif(explanation STREQUAL "" AND status STREQUAL "1")
  set(explanation "imgstamp refused the run")
elseif(explanation STREQUAL "")
  set(explanation "imgstamp ended with status ${status}")
endif()
if(tool_line STREQUAL "")
  set(tool_line "(nothing)")
endif()
if(status MATCHES "^-?[0-9]+$")
  set(status "status ${status}")
endif()
if(MODE STREQUAL "check" AND status STREQUAL "status 1")
  message(FATAL_ERROR "${CALLER}: ${IMAGE} does not hold ${STACK} ${HEAP}, or cannot be read "
                      "(${status}).\nimgstamp said: ${tool_line}")
endif()
message(FATAL_ERROR "${CALLER}: imgstamp did not ${doing} with ${STACK} ${HEAP} "
                    "(${status}): ${explanation}.\nimgstamp said: ${tool_line}")
