# Writes the revision header; leaves the file alone when nothing changed.
set(rev "0000000000000000000000000000000000000000")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    string(LENGTH "${out}" n)
    if(n EQUAL 40)
      set(rev "${out}")
    endif()
  endif()
endif()
set(text "/* Generated at build time: the source revision of this build. */
#ifndef QVCS_REV_H
#define QVCS_REV_H
#define QVCS_REVISION \"${rev}\"
#define QVCS_PACKAGE_VERSION \"${PACKAGE_VERSION}\"
#define QVCS_PACKAGE_BRANCH \"${PACKAGE_BRANCH}\"
#define QVCS_PACKAGE_NAME \"quorlan\"
#endif
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
