# The source revision reaches every binary through one generated header,
# rewritten only when the revision changes.
set(QUORLAN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${QUORLAN_GENERATED_DIR})
add_custom_target(quorlan_version ALL
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${QUORLAN_GENERATED_DIR}/qvcs_rev.h
    -DPACKAGE_VERSION=${PROJECT_VERSION}
    -DPACKAGE_BRANCH=${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
    -P ${CMAKE_SOURCE_DIR}/cmake/gen-version.cmake
  BYPRODUCTS ${QUORLAN_GENERATED_DIR}/qvcs_rev.h
  COMMENT "Checking source revision")
