# Helpers that register tests with CTest.
find_package(GTest REQUIRED)
include(GoogleTest)

# What a test's environment adds under a sanitizer: the ThreadSanitizer
# suppressions of the tree.
set(QUORLAN_TEST_SAN_ENV "")
if(QUORLAN_SANITIZE STREQUAL "thread")
  set(QUORLAN_TEST_SAN_ENV
    "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan.supp")
endif()

# quorlan_gtest(<name> LABEL <label> SOURCES <files...> [LIBS <libs...>] [TIMEOUT <s>]
#               [EXPORTS])
# One GoogleTest program; each of its tests becomes a CTest test with the label
# and a time-out. EXPORTS links it as the daemon is linked, for tests that
# dlopen objects calling back into it: its symbols exported, and quorland_core
# (when among LIBS) linked whole, so every function of the daemon is there.
function(quorlan_gtest name)
  cmake_parse_arguments(A "EXPORTS" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(A_EXPORTS)
    list(TRANSFORM A_LIBS REPLACE "^quorland_core$" "$<LINK_LIBRARY:WHOLE_ARCHIVE,quorland_core>")
  endif()
  # Generous: a loaded machine runs a test many times slower, and a test
  # that passes never waits this out.
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(A_EXPORTS)
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  target_compile_definitions(${name} PRIVATE
    QUORLAN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUORLAN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(env "QUORLAN_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "QUORLAN_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(QUORLAN_TEST_SAN_ENV)
    list(APPEND env "${QUORLAN_TEST_SAN_ENV}")
  endif()
  # One value for the property, its entries apart. The properties reach each
  # test as a flat list of names and values, expanded three times on the way
  # (the discovery call's arguments, the script it writes, the command that
  # script writes for the test), each expansion taking one level of escapes
  # off a ";": 2^3 - 1 backslashes keep it whole, where a plain list had its
  # second entry taken for a property's name.
  string(REPLACE ";" [[\\\\\\\;]] env "${env}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "${env}")
endfunction()

# quorlan_fuzz(<name> SOURCES <files...> [LIBS <libs...>]): a libFuzzer target,
# run for a bounded time under the label "fuzz".
function(quorlan_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QUORLAN_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  # scripts/fuzz.sh builds these alone: the rest of the tree is not needed
  # to fuzz
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  add_dependencies(fuzz_targets ${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # Seeds and reproducers of past findings, tests/fuzz/corpus/<name>/: every
  # run starts from them. Given as files, not as a corpus folder, so the
  # run writes nothing into the source tree.
  file(GLOB seeds CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name}/*)
  set(seed_arg "")
  if(seeds)
    list(JOIN seeds "," seed_list)
    set(seed_arg "-seed_inputs=${seed_list}")
  endif()
  # A fixed seed makes a short run repeatable (CI runs each for seconds).
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${QUORLAN_FUZZ_SECONDS}
    -seed=${QUORLAN_FUZZ_SEED} -rss_limit_mb=2048 ${seed_arg})
  math(EXPR tmo "${QUORLAN_FUZZ_SECONDS} * 2 + 60")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${tmo})
endfunction()

# quorlan_gtest_dir(<label> [PATTERN <globs...>] [EXCLUDE <regex>] LIBS <libs...>)
# Every test_*.cc of the calling folder (or the files matching PATTERN, less
# those matching EXCLUDE) becomes one GoogleTest program named <folder>_<file>.
function(quorlan_gtest_dir label)
  cmake_parse_arguments(A "" "TIMEOUT;EXCLUDE" "LIBS;PATTERN" ${ARGN})
  get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT A_PATTERN)
    set(A_PATTERN "test_*.cc")
  endif()
  set(srcs "")
  foreach(p ${A_PATTERN})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${p})
    list(APPEND srcs ${s})
  endforeach()
  if(A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    if(A_TIMEOUT)
      quorlan_gtest(${dir}_${name} LABEL ${label} SOURCES ${src} LIBS ${A_LIBS} TIMEOUT ${A_TIMEOUT})
    else()
      quorlan_gtest(${dir}_${name} LABEL ${label} SOURCES ${src} LIBS ${A_LIBS})
    endif()
  endforeach()
endfunction()

# qtc_add_scripts(LABEL <labels...> [FIXTURES <fixtures...>] FILES <scripts...>)
# One CTest test per QTC script, run by quorlantest with a two-minute limit;
# exit status 77 (every test skipped) is a skip. The programs of the build
# lead PATH, and temporary directories go below the build tree.
function(qtc_add_scripts)
  cmake_parse_arguments(A "" "" "LABEL;FIXTURES;FILES" ${ARGN})
  set(tmp ${CMAKE_BINARY_DIR}/tests/qtc-tmp)
  file(MAKE_DIRECTORY ${tmp})
  # Prepended one by one: the last one leads.
  set(path "")
  foreach(prog quorlantest quorlanstat quorlanadm quorland)
    list(APPEND path "PATH=path_list_prepend:${CMAKE_BINARY_DIR}/bin/${prog}")
  endforeach()
  foreach(f ${A_FILES})
    get_filename_component(abs ${f} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${abs})
    add_test(NAME ${rel} COMMAND $<TARGET_FILE:quorlantest> -q -t 120 ${abs})
    set_tests_properties(${rel} PROPERTIES
      LABELS "${A_LABEL}"
      SKIP_RETURN_CODE 77
      TIMEOUT 600
      ENVIRONMENT "TMPDIR=${tmp}"
      ENVIRONMENT_MODIFICATION "${path}")
    if(A_FIXTURES)
      set_tests_properties(${rel} PROPERTIES FIXTURES_REQUIRED "${A_FIXTURES}")
    endif()
  endforeach()
endfunction()

# Debian's python3-h2, python3-hpack and python3-hyperframe serve only this
# interpreter; the python3 first on PATH may be another one.
set(QUORLAN_DEBIAN_PYTHON3 /usr/bin/python3 CACHE FILEPATH
  "The python3 of Debian's HTTP/2 packages")
