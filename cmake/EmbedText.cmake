# embed_text(INPUT OUTPUT NAME HEADER): writes OUTPUT, a C++ file that defines
# `const std::string_view chorusdeck::NAME` (declared in HEADER) holding the
# bytes of INPUT, as one raw string literal. Runs at configure time; editing
# INPUT makes the next build configure again. The delimiter must not occur in
# INPUT, and the file must hold no NUL byte (a string literal would end
# there): both are checked.
function(embed_text input output name header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  file(READ ${input} content)
  file(SIZE ${input} bytes)
  string(LENGTH "${content}" read)
  if(NOT read EQUAL bytes)
    message(FATAL_ERROR "${input}: holds a NUL byte or could not be read whole")
  endif()
  set(delimiter "chorusdeck_text")
  string(FIND "${content}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${input}: holds the string literal's end \")${delimiter}\"")
  endif()
  set(text "// Made by cmake/EmbedText.cmake from ${input}; edit that file.\n")
  string(APPEND text "#include \"${header}\"\n\nnamespace chorusdeck {\n\n")
  string(APPEND text "const std::string_view ${name} = R\"${delimiter}(")
  string(APPEND text "${content}")
  string(APPEND text ")${delimiter}\";\n\n}  // namespace chorusdeck\n")
  # Written only when it changes, so an unrelated configure rebuilds nothing.
  set(old "")
  if(EXISTS ${output})
    file(READ ${output} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${output} "${text}")
  endif()
endfunction()
