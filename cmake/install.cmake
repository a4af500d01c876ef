# cmake --install: the programs, the modules where qmod_path looks, the C
# headers a module is built against, the built-in program as a reference
# and the manual pages when the build has made them. The tools find
# libquorlanapi beside them, so an installed tree can be moved as a whole.
foreach(t quorlanadm quorlanstat quorlanlog quorlanncsa quorlantest)
  set_target_properties(${t} PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endforeach()

install(TARGETS quorland DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS quorlanadm quorlanstat quorlanlog quorlanncsa quorlantest
  DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quorlanapi LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# quorlan_qmods: every module, for a build of only what a daemon runs.
get_property(qmods GLOBAL PROPERTY QUORLAN_QMODS)
add_custom_target(quorlan_qmods)
foreach(m ${qmods})
  add_dependencies(quorlan_qmods qmod_${m})
  install(TARGETS qmod_${m}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/quorlan/qmods)
endforeach()

# Every public header compiles alone as C99, so a module's author gets them
# all, with the generated revision header the module descriptor names.
file(GLOB QUORLAN_PUBLIC_HEADERS ${CMAKE_SOURCE_DIR}/include/*.h)
install(FILES ${QUORLAN_PUBLIC_HEADERS}
  ${QUORLAN_GENERATED_DIR}/qvcs_rev.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorlan)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/tbl
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorlan)

# qcl_path's directories exist, so an operator sees where programs go; the
# built-in program, as the daemon itself prints it, lies beside them.
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/quorlan)
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_DATADIR}/quorlan/qcl)
install(CODE "
  set(f \"${CMAKE_BINARY_DIR}/generated/builtin.qcl\")
  execute_process(COMMAND \"$<TARGET_FILE:quorland>\" -x builtin
    OUTPUT_FILE \"\${f}\" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"quorland -x builtin failed: \${rc}\")
  endif()
  file(INSTALL \"\${f}\" DESTINATION
    \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/quorlan\")
")

# Manual pages, made into build/man/ by the documentation's own targets: each
# page goes to the section its suffix names.
install(CODE "
  file(GLOB_RECURSE pages \"${CMAKE_BINARY_DIR}/man/*.[1-9]\")
  foreach(p \${pages})
    string(REGEX MATCH \"[1-9]\$\" sec \"\${p}\")
    file(INSTALL \"\${p}\" DESTINATION
      \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man\${sec}\")
  endforeach()
")
