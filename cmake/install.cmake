# cmake --install: the programs, the modules where qmod_path looks, the C
# headers a module is built against, the built-in program as a reference
# and the manual pages when the build has made them. The tools find
# libquorlanapi beside them, so an installed tree can be moved as a whole.
foreach(t quorlanadm quorlanstat quorlanlog quorlanncsa quorlantest)
  set_target_properties(${t} PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endforeach()

# quorlan_installed: everything below, so that one build (run.sh's) gives a
# whole install. An install whose files are not all built stops before it
# copies the first one, naming what is missing.
get_property(qmods GLOBAL PROPERTY QUORLAN_QMODS)
set(installed_targets quorland quorlanadm quorlanstat quorlanlog quorlanncsa
  quorlantest quorlanapi)
foreach(m ${qmods})
  list(APPEND installed_targets qmod_${m})
endforeach()
add_custom_target(quorlan_installed)
add_dependencies(quorlan_installed ${installed_targets} man_pages)
set(installed_files "")
foreach(t ${installed_targets})
  list(APPEND installed_files "$<TARGET_FILE:${t}>")
endforeach()
install(CODE "
  set(missing \"\")
  foreach(f ${installed_files} ${QUORLAN_MAN_FILES})
    if(NOT EXISTS \"\${f}\")
      string(APPEND missing \"  \${f}\\n\")
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR \"Not built, so nothing is installed:\\n\${missing}\"
      \"Build them first: cmake --build ${CMAKE_BINARY_DIR} --target \"
      \"quorlan_installed\")
  endif()
  # What is made at install time is made in a directory of this install's
  # own, so that installs from one build into other prefixes can run at
  # the same time.
  string(MD5 stage \"\${CMAKE_INSTALL_PREFIX}|\$ENV{DESTDIR}\")
  string(RANDOM LENGTH 8 r)
  set(QUORLAN_STAGE \"${CMAKE_BINARY_DIR}/install-stage/\${stage}-\${r}\")
  file(REMOVE_RECURSE \"\${QUORLAN_STAGE}\")
  file(MAKE_DIRECTORY \"\${QUORLAN_STAGE}\")
")

install(TARGETS quorland DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS quorlanadm quorlanstat quorlanlog quorlanncsa quorlantest
  DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quorlanapi LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The defence key maker, by the name the daemon's start-up check gives.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/make-defence-key.sh
  DESTINATION ${CMAKE_INSTALL_SBINDIR} RENAME quorlan-make-defence-key)
# The reload the systemd unit and docs/operating.md give (it runs the
# quorlanadm in ../bin from it).
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/quorlan-reload.sh
  DESTINATION ${CMAKE_INSTALL_SBINDIR} RENAME quorlan-reload)

# quorlan_qmods: every module, for a build of only what a daemon runs. The
# test driver's fixtures go apart, where only an installed quorlantest
# points its daemons, so that no program imports them by chance.
set(test_qmods example qtc debug)
add_custom_target(quorlan_qmods)
foreach(m ${qmods})
  add_dependencies(quorlan_qmods qmod_${m})
  if(m IN_LIST test_qmods)
    set(dir ${CMAKE_INSTALL_LIBDIR}/quorlan/test-qmods)
  else()
    set(dir ${CMAKE_INSTALL_LIBDIR}/quorlan/qmods)
  endif()
  install(TARGETS qmod_${m} LIBRARY DESTINATION ${dir})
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
  set(f \"\${QUORLAN_STAGE}/builtin.qcl\")
  execute_process(COMMAND \"$<TARGET_FILE:quorland>\" -x builtin
    OUTPUT_FILE \"\${f}\" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"quorland -x builtin failed: \${rc}\")
  endif()
  file(INSTALL \"\${f}\" DESTINATION
    \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/quorlan\")
")

# The manual: the Markdown pages an operator reads (not the notes on the
# source tree's layout and style) under the data directory, and the manual
# pages, made again at install time so that they name those pages where
# they are installed and give the defaults of the daemon installed under
# this prefix. Each page goes to the section its suffix names. The
# Markdown pages are installed as the manual pages show them: without the
# notes on the source tree, naming each other where they are installed.
file(GLOB QUORLAN_DOC_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md
  ${CMAKE_SOURCE_DIR}/docs/qmod/*.md)
list(FILTER QUORLAN_DOC_PAGES EXCLUDE REGEX "/(layout|style)\\.md$")
install(CODE "
  set(doc \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/doc/quorlan\")
  set(out \"\${QUORLAN_STAGE}/doc\")
  execute_process(COMMAND \"${QUORLAN_PYTHON}\"
    \"${CMAKE_SOURCE_DIR}/scripts/docgen.py\" md \"${CMAKE_SOURCE_DIR}\"
    \"\${out}\" --docdir \"\${doc}\" ${QUORLAN_DOC_PAGES}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"Making the installed pages failed: \${rc}\")
  endif()
  file(INSTALL \"\${out}/\" DESTINATION \"\${doc}\")
")
install(CODE "
  set(out \"\${QUORLAN_STAGE}/man\")
  execute_process(COMMAND \"${QUORLAN_PYTHON}\"
    \"${CMAKE_SOURCE_DIR}/scripts/docgen.py\" man \"${CMAKE_SOURCE_DIR}\"
    \"\${out}\" --quorland \"$<TARGET_FILE:quorland>\"
    --tool \"quorlanlog=$<TARGET_FILE:quorlanlog>\"
    --tool \"quorlanncsa=$<TARGET_FILE:quorlanncsa>\"
    --docdir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/doc/quorlan\"
    --relocate \"${CMAKE_INSTALL_PREFIX}\" \"\${CMAKE_INSTALL_PREFIX}\"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"Making the manual pages failed: \${rc}\")
  endif()
  file(GLOB pages \"\${out}/*.[1-9]\")
  foreach(p \${pages})
    string(REGEX MATCH \"[1-9]\$\" sec \"\${p}\")
    file(INSTALL \"\${p}\" DESTINATION
      \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man\${sec}\")
  endforeach()
")
install(CODE "file(REMOVE_RECURSE \"\${QUORLAN_STAGE}\")")
