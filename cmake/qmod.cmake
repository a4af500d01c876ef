# add_qmod(<name> <sources...>): a module built from its definition
# qmod/<name>/<name>.qmod.json. scripts/qmodgen.py writes its C interface
# into build/qmod/<name>/, and the shared object lands in build/qmod/.libs/
# as libqmod_<name>.so, where tests point qmod_path. Modules are
# position-independent, built without -z defs and never link libquorlan:
# they resolve the runtime from quorland when it opens them.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QMOD_LIBDIR ${CMAKE_BINARY_DIR}/qmod/.libs)
set_property(GLOBAL PROPERTY QUORLAN_QMODS "")

function(add_qmod name)
  set(def ${CMAKE_CURRENT_SOURCE_DIR}/${name}.qmod.json)
  set(gen ${CMAKE_BINARY_DIR}/qmod/${name})
  set(srcs "")
  foreach(s ${ARGN})
    get_filename_component(abs ${s} ABSOLUTE)
    list(APPEND srcs ${abs})
  endforeach()
  add_custom_command(
    OUTPUT ${gen}/qmod_${name}_if.c ${gen}/qmod_${name}_if.h
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/qmodgen.py
      --def ${def} --abi ${CMAKE_SOURCE_DIR}/include/qmod_abi.h
      --vcs ${QUORLAN_GENERATED_DIR}/qvcs_rev.h --out ${gen}
      ${srcs}
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/qmodgen.py ${def} ${srcs}
      ${CMAKE_SOURCE_DIR}/include/qmod_abi.h
      ${QUORLAN_GENERATED_DIR}/qvcs_rev.h
    COMMENT "Generating the interface of QMOD ${name}")
  add_library(qmod_${name} MODULE ${srcs} ${gen}/qmod_${name}_if.c)
  add_dependencies(qmod_${name} quorlan_version)
  set_target_properties(qmod_${name} PROPERTIES
    PREFIX "lib"
    OUTPUT_NAME qmod_${name}
    LIBRARY_OUTPUT_DIRECTORY ${QMOD_LIBDIR}
    POSITION_INDEPENDENT_CODE ON
    C_STANDARD 99
    C_EXTENSIONS OFF)
  target_include_directories(qmod_${name} PRIVATE
    ${CMAKE_SOURCE_DIR}/include ${gen})
  set_property(GLOBAL APPEND PROPERTY QUORLAN_QMODS ${name})
endfunction()

# add_qmod_code(<name> <sources...>), after add_qmod in the same folder: the
# module's code also as the static library qmod_<name>_code, for programs
# that call it in-process (tests, benchmarks) and bring the runtime it
# calls themselves. Its users see the module's generated header.
function(add_qmod_code name)
  set(gen ${CMAKE_BINARY_DIR}/qmod/${name})
  add_library(qmod_${name}_code STATIC ${ARGN} ${gen}/qmod_${name}_if.c)
  add_dependencies(qmod_${name}_code quorlan_version)
  set_target_properties(qmod_${name}_code PROPERTIES
    C_STANDARD 99
    C_EXTENSIONS OFF)
  target_include_directories(qmod_${name}_code PUBLIC
    ${CMAKE_SOURCE_DIR}/include ${gen})
endfunction()
