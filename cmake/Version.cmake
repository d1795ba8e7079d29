# Writes OUT (a C++ file defining fenno::versionText) from VERSION and, in a
# clone, `git describe`. Run at every build; the file is rewritten only when
# its text changes, so an unchanged tree relinks nothing.
set(text "${VERSION}")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT} -C "${SOURCE_DIR}" describe --always --dirty --tags
                  OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND NOT described STREQUAL "")
    set(text "${VERSION} (git ${described})")
  endif()
endif()
set(content "// Generated at build time by cmake/Version.cmake.\n#include \"base/version.h\"\n\nconst char* fenno::versionText() { return \"${text}\"; }\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
