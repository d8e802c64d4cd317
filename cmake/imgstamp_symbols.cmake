# The build step that imgstamp_stamp() makes for SYMBOLS_FROM: reads the stack address and the
# heap size from the symbols of a linked file with the toolchain's nm, then runs imgstamp with
# them. A CMake script, so that the step needs no shell, on Windows too.
#
#   cmake -DIMGSTAMP=<program> [-DEMULATOR=<command>] -DNM=<nm> -DSYMBOLS_FROM=<file>
#         -DSTACK=<value> | -DSTACK_SYMBOL=<name>   -DHEAP=<value> | -DHEAP_SYMBOL=<name>
#         -DINPUT=<in> -DOUTPUT=<out> | -DIMAGE=<file>
#         -P imgstamp_symbols.cmake
#
# A field given as a value is passed on as it is. A symbol must be defined exactly once in <file>,
# with a value that fits in 32 bits; else the step fails, naming the symbol and the file, and
# nothing is stamped. The program's own messages and status pass through.
cmake_policy(VERSION 3.15...3.25)

foreach(required IN ITEMS IMGSTAMP NM SYMBOLS_FROM)
  if("${${required}}" STREQUAL "")
    message(FATAL_ERROR "imgstamp_symbols.cmake: ${required} is not set")
  endif()
endforeach()

# POSIX output, one line per symbol, "name type value [size]", the value in hexadecimal: the one
# format that GNU nm and llvm-nm both write alike.
execute_process(COMMAND "${NM}" -P -t x "${SYMBOLS_FROM}"
  RESULT_VARIABLE status OUTPUT_VARIABLE symbols ERROR_VARIABLE nm_errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR
    "imgstamp_stamp: ${NM} cannot read the symbols of ${SYMBOLS_FROM} (${status}):\n${nm_errors}")
endif()

# The value of symbol NAME, for FIELD, as hexadecimal digits without leading zeros, in result_var.
# Undefined references (U) and weak ones that nothing defined (w, v) are no definitions.
function(symbol_value field name result_var)
  set(rest "\n${symbols}")
  set(needle "\n${name} ")
  string(LENGTH "${needle}" needle_length)
  set(definitions 0)
  while(TRUE)
    string(FIND "${rest}" "${needle}" at)
    if(at EQUAL -1)
      break()
    endif()
    math(EXPR after "${at} + ${needle_length}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
    string(REGEX MATCH "^([^ \r\n]+) *([0-9a-fA-F]*)" _ "${rest}")
    set(type "${CMAKE_MATCH_1}")
    set(digits "${CMAKE_MATCH_2}")
    if(NOT type MATCHES "^[Uwv]$")
      math(EXPR definitions "${definitions} + 1")
      set(value "${digits}")
    endif()
  endwhile()

  if(definitions EQUAL 0)
    if(NOT nm_errors STREQUAL "")
      # GNU nm says "no symbols" of a stripped file, with status 0.
      string(STRIP "${nm_errors}" nm_said)
      set(nm_said " (${NM}: ${nm_said})")
    endif()
    message(FATAL_ERROR
      "imgstamp_stamp: ${field}_SYMBOL ${name} is not defined in ${SYMBOLS_FROM}${nm_said}")
  elseif(definitions GREATER 1)
    message(FATAL_ERROR
      "imgstamp_stamp: ${field}_SYMBOL ${name} is defined ${definitions} times in "
      "${SYMBOLS_FROM}, so its value is not known")
  endif()
  string(REGEX REPLACE "^0+" "" value "${value}")
  string(LENGTH "${value}" length)
  if(length GREATER 8)
    message(FATAL_ERROR
      "imgstamp_stamp: ${field}_SYMBOL ${name} in ${SYMBOLS_FROM} is 0x${value}, which does not "
      "fit in 32 bits")
  elseif(value STREQUAL "")
    set(value 0)
  endif()
  set(${result_var} "${value}" PARENT_SCOPE)
endfunction()

foreach(field IN ITEMS STACK HEAP)
  if(NOT "${${field}_SYMBOL}" STREQUAL "")
    symbol_value(${field} "${${field}_SYMBOL}" ${field})
  elseif("${${field}}" STREQUAL "")
    message(FATAL_ERROR "imgstamp_symbols.cmake: neither ${field} nor ${field}_SYMBOL is set")
  endif()
endforeach()

if(NOT "${IMAGE}" STREQUAL "")
  set(arguments --in-place "${STACK}" "${HEAP}" "${IMAGE}")
  set(stamped "${IMAGE}")
else()
  set(arguments "${STACK}" "${HEAP}" "${INPUT}" "${OUTPUT}")
  set(stamped "${OUTPUT}")
endif()
execute_process(COMMAND ${EMULATOR} "${IMGSTAMP}" ${arguments} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR
    "imgstamp_stamp: imgstamp did not stamp ${stamped} with ${STACK} ${HEAP} (${status})")
endif()
