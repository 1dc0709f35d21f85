# Writes OUTPUT, the gzipped manual page of the program PROGRAM, made by
# help2man from the program's own help, under the one-line summary NAME and
# the version VERSION. The whole reference when the program has one (its
# --help names --help-all), else --help: asking a program for an option it
# does not know could start it. Run as a script at build time:
#   cmake -DPROGRAM=... -DNAME=... -DVERSION=... -DOUTPUT=... -P ManPage.cmake
foreach(variable PROGRAM NAME VERSION OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "ManPage.cmake: ${variable} is not set")
  endif()
endforeach()
find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)

# The help as a user at a plain terminal sees it, without colours.
set(ENV{NO_COLOR} 1)
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ManPage.cmake: ${PROGRAM} --help failed (${status})")
endif()
set(option --help)
string(FIND "${help}" "--help-all" reference)
if(NOT reference EQUAL -1)
  set(option --help-all)
endif()

get_filename_component(page ${OUTPUT} NAME_WLE)
set(page ${OUTPUT}.tmp/${page})
file(MAKE_DIRECTORY ${OUTPUT}.tmp)
# --version-string: the programs need not answer --version; --no-info: no
# Texinfo manual exists to point to.
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1
                        --help-option=${option} --version-string=${VERSION}
                        --name=${NAME} --output=${page} ${PROGRAM}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ManPage.cmake: help2man failed on ${PROGRAM} (${status})")
endif()
# -n: no name or time stamp inside, so the same sources give the same bytes.
execute_process(COMMAND ${GZIP} -9n -f ${page} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ManPage.cmake: gzip failed on ${page} (${status})")
endif()
file(RENAME ${page}.gz ${OUTPUT})
file(REMOVE_RECURSE ${OUTPUT}.tmp)
