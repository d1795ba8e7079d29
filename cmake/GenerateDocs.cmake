# Writes the man pages and the completion scripts of the built binary FENNO
# into OUT. The binary runs in an empty environment, so that no setting of
# the machine that builds it ends up in the pages: they show the compiled
# defaults.
set(clean env -i PATH=/usr/bin:/bin HOME=/nonexistent FENNO_SYSTEM_CONFIG=/nonexistent)
file(REMOVE_RECURSE "${OUT}/man1" "${OUT}/completions")
file(MAKE_DIRECTORY "${OUT}/man1" "${OUT}/completions")
execute_process(COMMAND ${clean} "${FENNO}" __man "${OUT}/man1" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fenno __man failed: ${rc}")
endif()
foreach(pair "bash;fenno" "zsh;_fenno" "fish;fenno.fish")
  list(GET pair 0 shell)
  list(GET pair 1 name)
  execute_process(COMMAND ${clean} "${FENNO}" completion ${shell} OUTPUT_FILE "${OUT}/completions/${name}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "fenno completion ${shell} failed: ${rc}")
  endif()
endforeach()
file(TOUCH "${OUT}/stamp")
