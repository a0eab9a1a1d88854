# Writes the C++ source that holds the id of the commit being built: the first
# six characters of the source tree's HEAD. Run at every build (not only when
# CMake configures), so the About window names the commit that was built.
# A source tree that is no git checkout of its own (a release tarball, even one
# unpacked inside another repository) gets the stand-in "000000".
#
# Usage: cmake -DSOURCE_DIR=<source tree> -DOUTPUT=<file.cpp> -P tools/commit-id.cmake
set(commit "000000")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE out ERROR_QUIET RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    string(REPLACE "\n" ";" out "${out}")
    list(GET out 0 top)
    list(GET out 1 head)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
    if(top STREQUAL source AND head MATCHES "^[0-9a-f]+$")
      string(SUBSTRING "${head}" 0 6 commit)
    endif()
  endif()
endif()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "// Written at build time by tools/commit-id.cmake.
#include \"config.h\"

namespace lumora::config {
extern const std::string_view COMMIT = \"${commit}\";
}
" @ONLY)
