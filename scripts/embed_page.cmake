# Writes OUT, a C++ source that holds the page's scripts (listed in LIST,
# found beside it) as string constants, in the list's order. Run at build
# time by the rule in encoder/webcodecs/webcodecs.cmake.
file(STRINGS ${LIST} lines)
get_filename_component(dir ${LIST} DIRECTORY)
set(body "")
set(count 0)
foreach(line ${lines})
  string(STRIP "${line}" name)
  if(name STREQUAL "" OR name MATCHES "^#")
    continue()
  endif()
  file(READ ${dir}/${name} text)
  string(FIND "${text}" ")oxljs\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} holds the raw string's delimiter")
  endif()
  string(APPEND body "    {\"${name}\", R\"oxljs(${text})oxljs\"},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE ${OUT}.tmp
  "// Made by scripts/embed_page.cmake from the page's scripts.\n"
  "#include \"encoder/webcodecs/page_script.h\"\n\n"
  "namespace encoder::webcodecs {\n\n"
  "std::span<const PageFile> PageFiles() {\n"
  "  static constexpr PageFile kFiles[] = {\n${body}  };\n"
  "  return kFiles;\n}\n\n"
  "}  // namespace encoder::webcodecs\n")
# Rewritten only when it changed, so that an unchanged page rebuilds
# nothing.
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
