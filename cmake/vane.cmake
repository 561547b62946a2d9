# Shared build helpers for every component of the tree.

# The staging root: the device's file tree as the build installs it.
set(VANE_ROOT ${CMAKE_BINARY_DIR}/root CACHE INTERNAL "staging root")
file(MAKE_DIRECTORY ${VANE_ROOT})

add_library(vane_warnings INTERFACE)
# The warnings of every C++ file of the tree, the fuzzers' (built by clang)
# included.
set(VANE_WARNING_FLAGS -Wall -Wextra -Wshadow -Wformat=2 -Wundef -Wno-unused-parameter)
if(VANE_CONVERSION)
  list(APPEND VANE_WARNING_FLAGS -Wconversion -Wsign-conversion)
endif()
if(VANE_WERROR)
  list(APPEND VANE_WARNING_FLAGS -Werror)
endif()
target_compile_options(vane_warnings INTERFACE ${VANE_WARNING_FLAGS}
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
if(VANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # GCC 12's flow warnings see the sanitizers' instrumentation as code of
  # ours and report impossible sizes inside the standard library; the plain
  # build keeps checking them.
  target_compile_options(vane_warnings INTERFACE -Wno-restrict -Wno-stringop-overflow -Wno-array-bounds
    -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
endif()

# The runtimes a sanitized Lua module needs in the (unsanitized) interpreter
# from its start; tests/lib/run-busted preloads the list it is given in
# VANE_SANITIZE_RUNTIMES. libcrypt comes along so that the runtime's crypt
# interceptor finds the real function (it is looked up at start-up only).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
  OUTPUT_VARIABLE vane_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
  OUTPUT_VARIABLE vane_ubsan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
if(IS_ABSOLUTE "${vane_asan_runtime}" AND EXISTS "${vane_asan_runtime}")
  set(VANE_SANITIZE_RUNTIMES "${vane_asan_runtime} ${vane_ubsan_runtime} libcrypt.so.1"
    CACHE INTERNAL "sanitizer runtimes for an unsanitized interpreter")
else()
  set(VANE_SANITIZE_RUNTIMES "" CACHE INTERNAL "sanitizer runtimes for an unsanitized interpreter")
endif()

# In a sanitized build the device's Lua interpreter (lua, lua5.1, and the
# scripts starting with #!/usr/bin/lua) loads sanitized modules: the staging
# root gets a lua5.1 that preloads the runtimes and runs a copy of the host's.
if(VANE_SANITIZE AND VANE_SANITIZE_RUNTIMES)
  find_program(VANE_LUA51 lua5.1)
  if(VANE_LUA51)
    file(REAL_PATH ${VANE_LUA51} vane_lua_real)
    file(COPY ${vane_lua_real} DESTINATION ${VANE_ROOT}/usr/libexec/vane-sanitize)
    get_filename_component(vane_lua_name ${vane_lua_real} NAME)
    execute_process(COMMAND sh -c "readelf -l '${vane_lua_real}' | sed -n 's/.*interpreter: \\(.*\\)]/\\1/p'"
      OUTPUT_VARIABLE vane_loader OUTPUT_STRIP_TRAILING_WHITESPACE)
    foreach(name lua lua5.1)
      file(CONFIGURE OUTPUT ${VANE_ROOT}/usr/bin/${name} @ONLY CONTENT [=[#!/bin/sh
# Sanitized build: the runtimes of the modules' sanitizers come first. They
# are preloaded by the loader itself, so the programs Lua runs do not get
# them (some, dnsmasq for one, hang with them).
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
exec @vane_loader@ --preload "@VANE_SANITIZE_RUNTIMES@" /usr/libexec/vane-sanitize/@vane_lua_name@ "$@"
]=])
      file(CHMOD ${VANE_ROOT}/usr/bin/${name} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endforeach()
  endif()
endif()

# vane_component_label(<component dir> <out var>): the label of a component's
# tests, the last element of its directory (package/system/cfg -> cfg), with
# the one before it when that alone says little (feeds/rore/libs -> rore-libs).
function(vane_component_label component out)
  get_filename_component(name ${component} NAME)
  if(name MATCHES "^(lib|libs|linux|files)$")
    get_filename_component(parent ${component} DIRECTORY)
    get_filename_component(parent ${parent} NAME)
    set(name ${parent}-${name})
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# vane_label_tests(): gives every test of the current directory the label of
# the component it belongs to (`ctest -L cdhcpd`). The test helpers below
# schedule it for the end of their directory; a directory with only plain
# add_test() calls calls it itself, at its end.
function(vane_label_tests)
  vane_current_component(label)
  if(NOT label)
    return()
  endif()
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    set_property(TEST ${t} APPEND PROPERTY LABELS ${label})
  endforeach()
endfunction()

# vane_current_component(<out var>): the label of the component the current
# directory belongs to (the nearest listed component above it, following the
# directories that added it), or empty.
function(vane_current_component out)
  set(d ${CMAKE_CURRENT_SOURCE_DIR})
  while(d)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${d})
    if(rel IN_LIST VANE_COMPONENTS)
      vane_component_label(${rel} label)
      set(${out} ${label} PARENT_SCOPE)
      return()
    endif()
    get_property(d DIRECTORY ${d} PROPERTY PARENT_DIRECTORY)
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Schedules vane_label_tests() once for the end of the current directory.
function(vane_defer_labels)
  get_property(done DIRECTORY PROPERTY VANE_LABELS_DEFERRED)
  if(NOT done)
    set_property(DIRECTORY PROPERTY VANE_LABELS_DEFERRED TRUE)
    cmake_language(DEFER CALL vane_label_tests)
  endif()
endfunction()

# vane_check_components(): a directory of the tree with a CMakeLists.txt that
# the build never entered (no component lists it or adds it) fails the
# configure; it would otherwise be left out without a word. Separate
# projects (with a project() call of their own) are exempt.
function(vane_check_components)
  set(seen)
  set(todo ${CMAKE_SOURCE_DIR})
  while(todo)
    list(POP_FRONT todo d)
    list(APPEND seen ${d})
    get_property(subs DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND todo ${subs})
  endwhile()
  # Benchmarks and the boot stub's parts may be left out by an option.
  file(GLOB_RECURSE lists ${CMAKE_SOURCE_DIR}/package/*/CMakeLists.txt
    ${CMAKE_SOURCE_DIR}/feeds/*/CMakeLists.txt ${CMAKE_SOURCE_DIR}/target/*/CMakeLists.txt
    ${CMAKE_SOURCE_DIR}/tests/*/CMakeLists.txt)
  foreach(l IN LISTS lists)
    get_filename_component(dir ${l} DIRECTORY)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    if(rel MATCHES "(^|/)(node_modules|build[^/]*)(/|$)")
      continue()
    endif()
    # A project of its own (project() in it) is built apart, e.g. by
    # ExternalProject for another target.
    file(STRINGS ${l} own_project REGEX "^[ \t]*project[ \t]*\\(")
    if(NOT dir IN_LIST seen AND NOT own_project)
      message(FATAL_ERROR "${rel} has a CMakeLists.txt that the build never enters: "
        "list it in VANE_COMPONENTS (CMakeLists.txt) or add it from its component")
    endif()
  endforeach()
endfunction()

# vane_label_integration_tests(): labels every test of the current directory
# named integration.<component>_... with that component's label as well.
function(vane_label_integration_tests)
  set(names)
  foreach(c IN LISTS VANE_COMPONENTS)
    vane_component_label(${c} n)
    list(APPEND names ${n})
  endforeach()
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    foreach(n IN LISTS names)
      if(t MATCHES "^integration\\.${n}([._]|$)")
        set_property(TEST ${t} APPEND PROPERTY LABELS ${n})
      endif()
    endforeach()
  endforeach()
endfunction()

# vane_check_headers(): the target `headers` compiles every public header of
# the tree on its own (twice, for its include guard), with the warnings of
# the tree, against the library that publishes it. A public header is one
# in an include/ directory of the source tree that a library of the tree
# names in its INTERFACE_INCLUDE_DIRECTORIES.
function(vane_check_headers)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(sources)
  set(libs)
  while(dirs)
    list(POP_FRONT dirs d)
    get_property(subs DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subs})
    get_property(targets DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(STATIC|SHARED|INTERFACE)_LIBRARY$" OR t MATCHES "^vane_warnings$")
        continue()
      endif()
      get_target_property(incs ${t} INTERFACE_INCLUDE_DIRECTORIES)
      foreach(inc IN LISTS incs)
        if(NOT inc MATCHES "^${CMAKE_SOURCE_DIR}/.*/include$" OR inc IN_LIST seen_incs)
          continue()
        endif()
        list(APPEND seen_incs ${inc})
        file(GLOB_RECURSE headers RELATIVE ${inc} ${inc}/*.h ${inc}/*.hpp)
        foreach(h IN LISTS headers)
          string(MAKE_C_IDENTIFIER ${h} id)
          set(src ${CMAKE_BINARY_DIR}/headers/${t}_${id}.cpp)
          file(CONFIGURE OUTPUT ${src} CONTENT "#include <${h}>\n#include <${h}>\n")
          list(APPEND sources ${src})
          list(APPEND libs ${t})
        endforeach()
      endforeach()
    endforeach()
  endwhile()
  if(sources)
    list(REMOVE_DUPLICATES libs)
    add_library(headers OBJECT ${sources})
    target_link_libraries(headers PRIVATE ${libs} vane_warnings)
  endif()
endfunction()

# vane_stage_target(<target> <device dir>): copy a built program or module
# into the staging root after every build, e.g. vane_stage_target(cfg sbin).
# The staged copy carries no debug information (the build tree's keeps it):
# the sandbox copies the staging root at every start.
function(vane_stage_target target dest)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VANE_ROOT}/${dest}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${VANE_ROOT}/${dest}/
    COMMAND ${CMAKE_STRIP} --strip-debug ${VANE_ROOT}/${dest}/$<TARGET_FILE_NAME:${target}>
    VERBATIM)
endfunction()

# vane_stage_as(<target> <device path>): like vane_stage_target but under a
# new file name (Lua modules: vane_stage_as(cbus_lua usr/lib/lua/cbus.so)).
function(vane_stage_as target path)
  get_filename_component(dir ${path} DIRECTORY)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VANE_ROOT}/${dir}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${VANE_ROOT}/${path}
    COMMAND ${CMAKE_STRIP} --strip-debug ${VANE_ROOT}/${path}
    VERBATIM)
endfunction()

# vane_stage_tree(<name> <source dir>): mirror a directory of shipped files
# (scripts, configuration, Lua sources) into the staging root, keeping their
# modes. <source dir>/etc/config/x lands at ${VANE_ROOT}/etc/config/x.
function(vane_stage_tree name srcdir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${srcdir} ${srcdir}/*)
  set(outputs)
  foreach(f IN LISTS files)
    add_custom_command(OUTPUT ${VANE_ROOT}/${f}
      COMMAND ${CMAKE_COMMAND} -E copy ${srcdir}/${f} ${VANE_ROOT}/${f}
      DEPENDS ${srcdir}/${f} VERBATIM)
    list(APPEND outputs ${VANE_ROOT}/${f})
  endforeach()
  add_custom_target(stage_${name} ALL DEPENDS ${outputs})
endfunction()

# vane_gtest(<name> SOURCES ... LIBS ...): one GoogleTest binary whose cases
# each become a CTest test.
function(vane_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vane_warnings GTest::gtest GTest::gtest_main GTest::gmock)
  # The target build runs its C++ and busted suites under emulation: both
  # carry the label `target` there (tests/mips).
  if(CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS target)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit)
  endif()
  vane_defer_labels()
  # Discovered tests are read after the directory's labels, so they get them.
  vane_current_component(label)
  get_property(labels DIRECTORY PROPERTY LABELS)
  if(label AND NOT label IN_LIST labels)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${label})
  endif()
endfunction()

# vane_busted(<name> <spec file or dir>): a busted (Lua 5.1) suite run with the
# staging root's Lua path first; one CTest test per spec file.
function(vane_busted name spec)
  file(GLOB specs CONFIGURE_DEPENDS ${spec}/*_spec.lua)
  if(NOT specs)
    set(specs ${spec})
  endif()
  foreach(s IN LISTS specs)
    get_filename_component(base ${s} NAME_WE)
    add_test(NAME ${name}.${base}
      COMMAND ${CMAKE_SOURCE_DIR}/tests/lib/run-busted ${VANE_ROOT} ${s}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name}.${base} PROPERTIES LABELS lua)
    vane_defer_labels()
    if(CMAKE_CROSSCOMPILING AND VANE_TARGET_SYSROOT)
      # The board's Lua under emulation (tests/lib/run-busted).
      set_tests_properties(${name}.${base} PROPERTIES LABELS "lua;target"
        ENVIRONMENT_MODIFICATION "VANE_TARGET_SYSROOT=set:${VANE_TARGET_SYSROOT}")
    endif()
    if(VANE_SANITIZE)
      # A modification, so that a suite setting ENVIRONMENT of its own keeps it.
      set_tests_properties(${name}.${base} PROPERTIES
        ENVIRONMENT_MODIFICATION "VANE_SANITIZE_RUNTIMES=set:${VANE_SANITIZE_RUNTIMES}")
    endif()
  endforeach()
endfunction()

# vane_shell_test(<name> <script> [args...]): a POSIX shell test; exit 0 passes.
# The test sees VANE_ROOT, VANE_SOURCE and VANE_BUILD in its environment (and,
# in a sanitized build, VANE_SANITIZE_RUNTIMES for the busted suites it runs).
function(vane_shell_test name script)
  add_test(NAME ${name} COMMAND ${script} ${ARGN} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  vane_defer_labels()
  set_tests_properties(${name} PROPERTIES LABELS shell
    ENVIRONMENT "VANE_ROOT=${VANE_ROOT};VANE_SOURCE=${CMAKE_SOURCE_DIR};VANE_BUILD=${CMAKE_BINARY_DIR}")
  if(VANE_SANITIZE)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT_MODIFICATION "VANE_SANITIZE_RUNTIMES=set:${VANE_SANITIZE_RUNTIMES}")
  endif()
endfunction()

# vane_fuzzer(<name> SOURCES harness... LIBS targets... [INCLUDES dirs...] [SECONDS n]):
# a libFuzzer program linking the library targets under test, and a CTest
# test (label fuzz) that runs it for a short, bounded time. Fuzzers exist only
# in a build configured with clang and -DVANE_FUZZ=ON (tools/test makes one in
# build-fuzz/ and builds its target `fuzzers`), where the whole tree is
# compiled with libFuzzer's coverage instrumentation, ASan and UBSan, with
# the tree's warnings; in every other build the call does nothing.
option(VANE_FUZZ "a clang build of the tree for the fuzzers" OFF)
if(VANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VANE_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzzers)
endif()
function(vane_fuzzer name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;INCLUDES;LIBS" ${ARGN})
  if(NOT VANE_FUZZ)
    return()
  endif()
  if(CMAKE_CROSSCOMPILING)
    # the host build fuzzes the same code
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  set(t ${name}_fuzzer)
  add_executable(${t} EXCLUDE_FROM_ALL ${F_SOURCES})
  target_include_directories(${t} PRIVATE ${F_INCLUDES})
  target_link_libraries(${t} PRIVATE ${F_LIBS} vane_warnings)
  target_link_options(${t} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${t})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  set(seeds)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.seeds)
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.seeds)
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${t} -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -print_final_stats=1
            ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus ${seeds})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
  vane_defer_labels()
endfunction()

# vane_git_version(<out var> <dir>): the build identifier of the last commit
# that changed <dir>, git-YY.DDD.SSSSS-CCCCCCC (its two-digit year, day of
# the year, second of that day and seven-digit commit id);
# git-00.000.00000-0000000 outside a git checkout.
function(vane_git_version out dir)
  set(version git-00.000.00000-0000000)
  execute_process(COMMAND git log -1 --abbrev=7 --format=%ct-%h -- .
    WORKING_DIRECTORY ${dir}
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(commit MATCHES "^([0-9]+)-([0-9a-f]+)$")
    set(time ${CMAKE_MATCH_1})
    string(SUBSTRING ${CMAKE_MATCH_2} 0 7 hash)
    execute_process(COMMAND date -u -d @${time} +%y.%j
      OUTPUT_VARIABLE day OUTPUT_STRIP_TRAILING_WHITESPACE)
    math(EXPR second "${time} % 86400")
    string(LENGTH ${second} len)
    while(len LESS 5)
      string(PREPEND second 0)
      math(EXPR len "${len} + 1")
    endwhile()
    set(version git-${day}.${second}-${hash})
  endif()
  set(${out} ${version} PARENT_SCOPE)
endfunction()
