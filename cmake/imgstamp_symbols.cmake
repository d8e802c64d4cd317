# Included by imgstamp_run.cmake where a field comes from a symbol: reads the symbols of the linked
# file SYMBOLS_FROM with the toolchain's nm NM, and sets STACK and HEAP from STACK_SYMBOL and
# HEAP_SYMBOL where they are given. A symbol must be defined exactly once in the file, with a value
# that fits in 32 bits; else the step stops, naming the symbol and the file, and nothing is
# stamped or checked. CALLER names the function that made the step, for its messages.

foreach(required IN ITEMS NM SYMBOLS_FROM)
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
    "${CALLER}: ${NM} cannot read the symbols of ${SYMBOLS_FROM} (${status}):\n${nm_errors}")
endif()

# The value of symbol NAME, for FIELD, as upper-case hexadecimal digits without leading zeros, as
# imgstamp shows values, in result_var.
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
      # GNU nm says "no symbols" of a stripped file, with status 0, on a line that starts with
      # its own name.
      string(STRIP "${nm_errors}" nm_said)
      set(nm_said " (${nm_said})")
    endif()
    message(FATAL_ERROR
      "${CALLER}: ${field}_SYMBOL ${name} is not defined in ${SYMBOLS_FROM}${nm_said}")
  elseif(definitions GREATER 1)
    message(FATAL_ERROR
      "${CALLER}: ${field}_SYMBOL ${name} is defined ${definitions} times in "
      "${SYMBOLS_FROM}, so its value is not known")
  endif()
  string(REGEX REPLACE "^0+" "" value "${value}")
  string(TOUPPER "${value}" value)
  string(LENGTH "${value}" length)
  if(length GREATER 8)
    message(FATAL_ERROR
      "${CALLER}: ${field}_SYMBOL ${name} in ${SYMBOLS_FROM} is 0x${value}, which does not "
      "fit in 32 bits")
  elseif(value STREQUAL "")
    set(value 0)
  endif()
  set(${result_var} "${value}" PARENT_SCOPE)
endfunction()

foreach(field IN ITEMS STACK HEAP)
  if(NOT "${${field}_SYMBOL}" STREQUAL "")
    symbol_value(${field} "${${field}_SYMBOL}" ${field})
  endif()
endforeach()
