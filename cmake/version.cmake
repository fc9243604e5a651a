# The build version string: the project version plus the commit it was built
# from (and "-dirty" for a work tree with local changes), fixed at configure time.
find_package(Git QUIET)
set(QUILLON_GIT_REV "unknown")
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} describe --always --dirty --abbrev=10
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _rev
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _rev)
    set(QUILLON_GIT_REV ${_rev})
  endif()
endif()
set(QUILLON_VERSION_STRING "${PROJECT_VERSION}+${QUILLON_GIT_REV}")
message(STATUS "Quillon version ${QUILLON_VERSION_STRING}")
