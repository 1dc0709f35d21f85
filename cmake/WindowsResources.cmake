# The Windows resources of an executable: the manifest of
# packaging/windows/ (UTF-8 as the process's code page, Windows 10) and the
# version information, from packaging/windows/chorusdeck.rc.in, filled in
# for the program and compiled into it.
#   chorusdeck_windows_resources(TARGET "DESCRIPTION")
enable_language(RC)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../LICENSE CHORUSDECK_COPYRIGHT REGEX "^Copyright"
     LIMIT_COUNT 1)
function(chorusdeck_windows_resources target description)
  set(CHORUSDECK_PROGRAM ${target})
  set(CHORUSDECK_PROGRAM_DESCRIPTION ${description})
  get_filename_component(CHORUSDECK_MANIFEST
                         ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../packaging/windows/chorusdeck.manifest
                         ABSOLUTE)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../packaging/windows/chorusdeck.rc.in ${rc}
                 @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # The manifest is read as the resource compiler runs: a change to it
  # rebuilds the resources.
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${CHORUSDECK_MANIFEST})
endfunction()
