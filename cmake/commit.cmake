# Writes ${OUT} with the checkout's commit id (empty outside git) and the
# build's date: SOURCE_DATE_EPOCH when set, else the commit's time, so that
# two builds of one commit are the same file. Rewrites the file only when a
# value changed, so a commit rebuilds one object.
execute_process(COMMAND git -C ${SRC} rev-parse HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "")
endif()
set(built_at "")
if("$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(built_at "$ENV{SOURCE_DATE_EPOCH}")
elseif(commit)
  execute_process(COMMAND git -C ${SRC} log -1 --format=%ct ${commit}
                  OUTPUT_VARIABLE built_at OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT built_at MATCHES "^[0-9]+$")
    set(built_at "")
  endif()
endif()
set(text "// Generated at build time.\n#pragma once\n#define VESTORIA_COMMIT \"${commit}\"\n#define VESTORIA_BUILT_AT \"${built_at}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
