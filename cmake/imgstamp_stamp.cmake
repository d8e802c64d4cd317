# imgstamp_stamp() and imgstamp_check(): imgstamp as a step of a CMake build, and as a test. The
# installed package's config and the source tree's own CMakeLists.txt both include this file, so a
# project gets the same functions whether it finds an installed imgstamp or builds it as a
# subproject; either way the program is the target imgstamp::imgstamp, a program of the build
# machine (docs/cmake.md says it all for the functions' users).
#
#   imgstamp_stamp(OUTPUT <out> INPUT <in> STACK <value> HEAP <value>)
#     A custom command that makes <out>, a copy of <in> with both fields set, whenever <in> or the
#     program changes. Some target must list <out> among its sources or DEPENDS for it to run.
#   imgstamp_stamp(TARGET <target> IMAGE <file> STACK <value> HEAP <value>)
#     A step after each build of <target> that sets both fields in <file> itself (--in-place): for a
#     target whose build writes a raw image, such as its objcopy step after the link.
#   imgstamp_check(NAME <test> IMAGE <file> STACK <value> HEAP <value>)
#     A CTest test that passes when <file>'s fields hold both values (imgstamp --check).
#
# Either field may instead come from a symbol of a linked file, as the linker script defines it:
#   SYMBOLS_FROM <elf> STACK_SYMBOL <name> HEAP_SYMBOL <name>
# in place of STACK <value> and HEAP <value>, or of one of them. At build (or test) time the step
# reads the symbols' values from <elf> with the toolchain's nm (CMAKE_NM), in
# imgstamp_symbols.cmake beside this file; the OUTPUT form is made again whenever <elf> changes,
# the TARGET form runs after each build of <target> as ever (so its <elf> is best <target>'s own
# link). <elf> is a path (a relative one is read from the current binary folder) or
# $<TARGET_FILE:...>. A symbol that <elf> does not define, defines more than once, or gives a
# value wider than 32 bits fails the step. A toolchain without nm is refused at configure time.
#
# Every step runs the program from imgstamp_run.cmake, a cmake -P script beside this file, which
# says in English in the build log why a stamp was refused or failed (the program's four-argument
# form says it in Shift_JIS), and refuses an ELF file as INPUT or IMAGE: the fields are those of
# the raw image, and the same offsets in an ELF file are its program headers.
#
# Relative paths: <in> is read from the current source folder where a file of that name is there,
# else from the current binary folder, where the build makes it (objcopy's BYPRODUCTS); <out>,
# <file> and <elf> from the current binary folder. Any of them may hold generator expressions,
# $<CONFIG> among them: under a multi-configuration generator an <out> that every configuration
# shares, made from an <in> or <elf> that each configuration has its own of, stops the configure.
# A STACK or HEAP value must be, whole, an optional sign, an optional 0x and one to eight
# hexadecimal digits: the program reads anything else as scanf's %x would (1OOOOO as 00000001), so
# anything else stops the configure here. A value that holds a generator expression is known only
# at generation, and is passed on as it is.
include_guard(GLOBAL)
# A function runs under the policies in effect where it was defined: these, whatever the calling
# project's own cmake_minimum_required() says.
cmake_policy(PUSH)
cmake_policy(VERSION 3.15...3.25)

# The folder of this file and of the scripts beside it, for the functions wherever they are called.
set_property(GLOBAL PROPERTY _imgstamp_module_dir "${CMAKE_CURRENT_LIST_DIR}")

# What imgstamp makes of TEXT as a field value, as eight hexadecimal digits in result_var, or
# empty where it refuses TEXT for want of a digit. The program's own reading, restated: white
# space skipped, one optional sign, an optional 0x or 0X (whose 0 is a digit read), hexadecimal
# digits up to the first other character; past eight significant digits the value saturates at
# 7FFFFFFF (80000000 after a -), else a - negates it modulo 2^32.
function(_imgstamp_value_as_read text result_var)
  string(ASCII 11 vertical_tab)
  string(ASCII 12 form_feed)
  # The # in front keeps the match from being empty, which string(REGEX) refuses.
  string(REGEX MATCH "^#[ \t\n\r${vertical_tab}${form_feed}]*([-+]?)(0[xX])?([0-9a-fA-F]*)" _
         "#${text}")
  set(sign "${CMAKE_MATCH_1}")
  set(prefix "${CMAKE_MATCH_2}")
  set(digits "${CMAKE_MATCH_3}")
  if(prefix STREQUAL "" AND digits STREQUAL "")
    set(${result_var} "" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "^0+" "" significant "${digits}")
  string(LENGTH "${significant}" length)
  if(length GREATER 8)
    if(sign STREQUAL "-")
      set(value 80000000)
    else()
      set(value 7FFFFFFF)
    endif()
  else()
    if(significant STREQUAL "")
      set(significant 0)
    endif()
    if(sign STREQUAL "-")
      math(EXPR value "(0x100000000 - 0x${significant}) % 0x100000000" OUTPUT_FORMAT HEXADECIMAL)
    else()
      math(EXPR value "0x${significant}" OUTPUT_FORMAT HEXADECIMAL)
    endif()
    string(SUBSTRING "${value}" 2 -1 value)
    string(TOUPPER "${value}" value)
    string(LENGTH "${value}" length)
    math(EXPR padding "8 - ${length}")
    string(REPEAT 0 ${padding} zeros)
    set(value "${zeros}${value}")
  endif()
  set(${result_var} "${value}" PARENT_SCOPE)
endfunction()

# Stops the configure where the FIELD value TEXT is not plainly a hexadecimal number, saying what
# the program would have made of it.
function(_imgstamp_check_value caller field text)
  string(FIND "${text}" "$<" generator_expression)
  if(NOT generator_expression EQUAL -1)
    return()
  endif()
  if(text MATCHES "^[-+]?(0[xX])?([0-9a-fA-F]+)$")
    string(LENGTH "${CMAKE_MATCH_2}" length)
    if(length LESS_EQUAL 8)
      return()
    endif()
  endif()
  _imgstamp_value_as_read("${text}" read)
  if(read STREQUAL "")
    set(reading "imgstamp would refuse it")
  else()
    set(reading "imgstamp would read it as ${read}")
  endif()
  message(FATAL_ERROR "${caller}: ${field} ${text} is not a hexadecimal value; ${reading}")
endfunction()


# Whether TEXT holds a generator expression, in result_var.
function(_imgstamp_has_genex text result_var)
  string(FIND "${text}" "$<" at)
  if(at EQUAL -1)
    set(${result_var} FALSE PARENT_SCOPE)
  else()
    set(${result_var} TRUE PARENT_SCOPE)
  endif()
endfunction()

# PATH made absolute from BASE, unless it holds a generator expression that may make it absolute
# itself (a $<TARGET_FILE:...> first), in result_var.
function(_imgstamp_absolute path base result_var)
  if(NOT path MATCHES "^\\$<" AND NOT IS_ABSOLUTE "${path}")
    set(path "${base}/${path}")
  endif()
  _imgstamp_has_genex("${path}" genex)
  if(NOT genex)
    get_filename_component(path "${path}" ABSOLUTE)
  endif()
  set(${result_var} "${path}" PARENT_SCOPE)
endfunction()

# The checks that both functions make of the fields (STACK or STACK_SYMBOL, HEAP or HEAP_SYMBOL,
# SYMBOLS_FROM) and of the program, on the arg_ variables of CALLER's cmake_parse_arguments(). In
# the caller's scope: symbols_used, symbols_from (absolute, or a generator expression) and
# run_script, the command that runs imgstamp_run.cmake with the program, the emulator, nm and the
# fields; the caller adds the MODE and the files.
macro(_imgstamp_prepare caller)
  # Each field from a value or from a symbol, and a symbol only with the file that defines it.
  set(symbols_used FALSE)
  foreach(field IN ITEMS STACK HEAP)
    if(NOT "${arg_${field}}" STREQUAL "" AND NOT "${arg_${field}_SYMBOL}" STREQUAL "")
      message(FATAL_ERROR "${caller}: give ${field} or ${field}_SYMBOL, not both")
    elseif(NOT "${arg_${field}_SYMBOL}" STREQUAL "")
      set(symbols_used TRUE)
      if("${arg_SYMBOLS_FROM}" STREQUAL "")
        message(FATAL_ERROR
          "${caller}: ${field}_SYMBOL needs SYMBOLS_FROM, the linked file that defines it")
      endif()
    elseif("${arg_${field}}" STREQUAL "")
      message(FATAL_ERROR "${caller}: ${field} is missing: give ${field} or ${field}_SYMBOL")
    endif()
  endforeach()
  if(NOT symbols_used AND NOT "${arg_SYMBOLS_FROM}" STREQUAL "")
    message(FATAL_ERROR "${caller}: SYMBOLS_FROM without STACK_SYMBOL or HEAP_SYMBOL")
  endif()
  foreach(field IN ITEMS STACK HEAP)
    if(NOT "${arg_${field}}" STREQUAL "")
      _imgstamp_check_value(${caller} ${field} "${arg_${field}}")
    endif()
  endforeach()

  if(NOT TARGET imgstamp::imgstamp)
    message(FATAL_ERROR "${caller}: there is no imgstamp::imgstamp target: "
                        "find_package(imgstamp) or add imgstamp's source folder first")
  endif()
  # The program runs on the build machine: an installed one, or, as a subproject of a cross build,
  # the one built for it (host_tool.cmake), both imported. A program built here by a cross build's
  # own compiler runs only under an emulator.
  get_target_property(_imgstamp_imported imgstamp::imgstamp IMPORTED)
  get_target_property(_imgstamp_emulator imgstamp::imgstamp CROSSCOMPILING_EMULATOR)
  if(CMAKE_CROSSCOMPILING AND NOT _imgstamp_imported AND NOT _imgstamp_emulator)
    message(FATAL_ERROR
      "${caller}: imgstamp is being cross-compiled with this build, and its program cannot "
      "run here; use an installed imgstamp (find_package) built for this machine")
  endif()
  # A list: its semicolons kept for the script, through the lists made of the command below.
  set(_imgstamp_script_emulator "")
  if(CMAKE_CROSSCOMPILING AND NOT _imgstamp_imported AND _imgstamp_emulator)
    string(REPLACE ";" "$<SEMICOLON>" _imgstamp_script_emulator "${_imgstamp_emulator}")
  endif()

  set(_imgstamp_nm "")
  set(symbols_from "")
  if(symbols_used)
    # A bare nm is found by find_program's NO_CACHE.
    if(CMAKE_VERSION VERSION_LESS 3.21)
      message(FATAL_ERROR "${caller}: SYMBOLS_FROM needs CMake 3.21 or later")
    endif()
    # The toolchain's own nm reads its own target's files, whatever the machine: ARM, RISC-V, 32
    # or 64 bits. A bare name is looked for on the PATH.
    if(NOT CMAKE_NM)
      message(FATAL_ERROR
        "${caller}: SYMBOLS_FROM reads the symbols with the toolchain's nm, and this "
        "toolchain has none (CMAKE_NM is '${CMAKE_NM}'): set CMAKE_NM to its nm")
    endif()
    set(_imgstamp_nm "${CMAKE_NM}")
    if(NOT IS_ABSOLUTE "${_imgstamp_nm}")
      unset(_imgstamp_nm)
      find_program(_imgstamp_nm NAMES "${CMAKE_NM}" NO_CACHE)
    endif()
    if(NOT _imgstamp_nm OR NOT EXISTS "${_imgstamp_nm}" OR IS_DIRECTORY "${_imgstamp_nm}")
      message(FATAL_ERROR
        "${caller}: SYMBOLS_FROM reads the symbols with the toolchain's nm, and CMAKE_NM "
        "${CMAKE_NM} is not found")
    endif()
    _imgstamp_absolute("${arg_SYMBOLS_FROM}" "${CMAKE_CURRENT_BINARY_DIR}" symbols_from)
  endif()
  get_property(_imgstamp_module_dir GLOBAL PROPERTY _imgstamp_module_dir)
  set(run_script
    "${CMAKE_COMMAND}" "-DCALLER=${caller}" "-DIMGSTAMP=$<TARGET_FILE:imgstamp::imgstamp>"
    "-DEMULATOR=${_imgstamp_script_emulator}" "-DNM=${_imgstamp_nm}"
    "-DSYMBOLS_FROM=${symbols_from}"
    "-DSTACK=${arg_STACK}" "-DSTACK_SYMBOL=${arg_STACK_SYMBOL}"
    "-DHEAP=${arg_HEAP}" "-DHEAP_SYMBOL=${arg_HEAP_SYMBOL}")
  set(run_script_file "${_imgstamp_module_dir}/imgstamp_run.cmake")
endmacro()

# Stops with CALLER's complaint about the argument KEYWORD of its call, whose value may not be empty.
function(_imgstamp_check_arguments caller)
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${caller}: unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(keyword IN LISTS arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "${caller}: ${keyword} needs a value")
  endforeach()
endfunction()

function(imgstamp_stamp)
  cmake_parse_arguments(PARSE_ARGV 0 arg ""
    "OUTPUT;INPUT;TARGET;IMAGE;STACK;HEAP;SYMBOLS_FROM;STACK_SYMBOL;HEAP_SYMBOL" "")
  _imgstamp_check_arguments(imgstamp_stamp)

  if(DEFINED arg_OUTPUT OR DEFINED arg_INPUT)
    set(form OUTPUT)
    set(form_keywords OUTPUT INPUT)
  elseif(DEFINED arg_TARGET OR DEFINED arg_IMAGE)
    set(form TARGET)
    set(form_keywords TARGET IMAGE)
  else()
    message(FATAL_ERROR "imgstamp_stamp: give OUTPUT and INPUT, or TARGET and IMAGE")
  endif()
  if(form STREQUAL "OUTPUT" AND (DEFINED arg_TARGET OR DEFINED arg_IMAGE))
    message(FATAL_ERROR "imgstamp_stamp: give OUTPUT and INPUT (a new file) or TARGET and IMAGE "
                        "(in place), not both")
  endif()
  foreach(keyword IN LISTS form_keywords)
    if("${arg_${keyword}}" STREQUAL "")
      message(FATAL_ERROR "imgstamp_stamp: ${keyword} is missing")
    endif()
  endforeach()

  _imgstamp_prepare(imgstamp_stamp)

  if(form STREQUAL "OUTPUT")
    # A relative INPUT is a file of the source folder, or else one that the build makes, such as
    # the raw image that an objcopy step lists among its BYPRODUCTS.
    set(input "${arg_INPUT}")
    if(NOT input MATCHES "^\\$<" AND NOT IS_ABSOLUTE "${input}")
      set(input_base "${CMAKE_CURRENT_SOURCE_DIR}")
      _imgstamp_has_genex("${input}" genex)
      if(genex OR NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${input}"
         OR IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${input}")
        set(input_base "${CMAKE_CURRENT_BINARY_DIR}")
      endif()
      _imgstamp_absolute("${input}" "${input_base}" input)
    endif()
    # OUTPUT takes no target's generator expression (add_custom_command refuses them there), so one
    # that starts with a generator expression ($<CONFIG>/firmware.img) is relative too.
    set(output "${arg_OUTPUT}")
    if(NOT IS_ABSOLUTE "${output}")
      set(output "${CMAKE_CURRENT_BINARY_DIR}/${output}")
    endif()
    _imgstamp_absolute("${output}" "${CMAKE_CURRENT_BINARY_DIR}" output)

    # One image for every configuration, stamped from each configuration's own files, would be the
    # stamp of whichever configuration ran last, or of one of them alone.
    get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
    _imgstamp_has_genex("${output}" output_genex)
    _imgstamp_has_genex("${input}${symbols_from}" sources_genex)
    if(multi_config AND sources_genex AND NOT output_genex)
      message(FATAL_ERROR
        "imgstamp_stamp: OUTPUT ${arg_OUTPUT} is one file for every configuration of this "
        "multi-configuration generator, while each configuration has its own INPUT or "
        "SYMBOLS_FROM: name each configuration's image, as in "
        "OUTPUT images/firmware-$<CONFIG>.img")
    endif()

    get_filename_component(output_dir "${output}" DIRECTORY)
    file(RELATIVE_PATH shown "${CMAKE_BINARY_DIR}" "${output}")
    # CMake evaluates generator expressions in a COMMENT from 3.26 on: before that, the comment
    # would show them as written, so CMake's own line for the step ("Generating ...") names the
    # image instead.
    _imgstamp_has_genex("${shown}" shown_genex)
    set(comment COMMENT "Stamping ${shown}")
    if(shown_genex AND CMAKE_VERSION VERSION_LESS 3.26)
      set(comment "")
    endif()
    # DEPENDS on the target, not only COMMAND: that makes the program's file a dependency too, so
    # that a new imgstamp stamps the images again. With symbols, the file that defines them is a
    # dependency as well: a new link (a linker script that moves the stack) stamps the image
    # again. So are the scripts that run the step.
    set(symbol_depends "")
    if(symbols_used)
      set(symbol_depends "${symbols_from}" "${_imgstamp_module_dir}/imgstamp_symbols.cmake")
    endif()
    add_custom_command(OUTPUT "${output}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_dir}"
      COMMAND ${run_script} -DMODE=copy "-DINPUT=${input}" "-DOUTPUT=${output}"
              -P "${run_script_file}"
      DEPENDS "${input}" imgstamp::imgstamp ${symbol_depends} "${run_script_file}"
      ${comment}
      VERBATIM)
  else()
    if(NOT TARGET "${arg_TARGET}")
      message(FATAL_ERROR "imgstamp_stamp: TARGET ${arg_TARGET} is not a target")
    endif()
    _imgstamp_absolute("${arg_IMAGE}" "${CMAKE_CURRENT_BINARY_DIR}" image)
    # The program is built (as a subproject) before the step that runs it.
    add_dependencies("${arg_TARGET}" imgstamp::imgstamp)
    add_custom_command(TARGET "${arg_TARGET}" POST_BUILD
      COMMAND ${run_script} -DMODE=in-place "-DIMAGE=${image}" -P "${run_script_file}"
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      COMMENT "Stamping the image of ${arg_TARGET} in place"
      VERBATIM)
  endif()
endfunction()

function(imgstamp_check)
  cmake_parse_arguments(PARSE_ARGV 0 arg ""
    "NAME;IMAGE;STACK;HEAP;SYMBOLS_FROM;STACK_SYMBOL;HEAP_SYMBOL" "")
  _imgstamp_check_arguments(imgstamp_check)
  foreach(keyword IN ITEMS NAME IMAGE)
    if("${arg_${keyword}}" STREQUAL "")
      message(FATAL_ERROR "imgstamp_check: ${keyword} is missing")
    endif()
  endforeach()
  _imgstamp_prepare(imgstamp_check)
  _imgstamp_absolute("${arg_IMAGE}" "${CMAKE_CURRENT_BINARY_DIR}" image)
  add_test(NAME "${arg_NAME}"
    COMMAND ${run_script} -DMODE=check "-DIMAGE=${image}" -P "${run_script_file}"
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

cmake_policy(POP)
