# Files compiled into the executable: the built page and the product catalogue. Each file
# is pulled in with the assembler's .incbin, so large files cost no compile time; the
# table in embedded.cpp maps names to bytes (see src/core/embedded.h).

set(DOSARIN_PAGE_DIR ${CMAKE_SOURCE_DIR}/frontend/dist)
set(DOSARIN_PAGE_FILES index.html assets/index.js assets/index.css)

if(EXISTS ${CMAKE_SOURCE_DIR}/frontend/package.json)
  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/frontend/src/*
       ${CMAKE_SOURCE_DIR}/frontend/public/*)
  set(page_outputs)
  foreach(f ${DOSARIN_PAGE_FILES})
    list(APPEND page_outputs ${DOSARIN_PAGE_DIR}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${page_outputs}
    COMMAND npm run build --silent
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/frontend
    DEPENDS ${page_sources} ${CMAKE_SOURCE_DIR}/frontend/package.json
            ${CMAKE_SOURCE_DIR}/frontend/index.html ${CMAKE_SOURCE_DIR}/frontend/vite.config.js
    COMMENT "Building the page (frontend/dist)"
    VERBATIM)
  add_custom_target(dosarin_page DEPENDS ${page_outputs})
else()
  # No page yet: a one-line stand-in so the executable still has an index page.
  set(DOSARIN_PAGE_DIR ${CMAKE_BINARY_DIR}/placeholder-page)
  file(WRITE ${DOSARIN_PAGE_DIR}/index.html "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>dosarin</title></head><body><div id=\"app\"></div></body></html>")
  file(WRITE ${DOSARIN_PAGE_DIR}/assets/index.js "")
  file(WRITE ${DOSARIN_PAGE_DIR}/assets/index.css "")
  add_custom_target(dosarin_page)
endif()

set(embed_names)
set(embed_paths)
foreach(f ${DOSARIN_PAGE_FILES})
  list(APPEND embed_names "page/${f}")
  list(APPEND embed_paths "${DOSARIN_PAGE_DIR}/${f}")
endforeach()
if(EXISTS ${CMAKE_SOURCE_DIR}/resources/catalogue.json)
  list(APPEND embed_names "catalogue.json")
  list(APPEND embed_paths "${CMAKE_SOURCE_DIR}/resources/catalogue.json")
endif()

set(asm "    .section .rodata\n")
set(decls "")
set(table "")
list(LENGTH embed_names count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET embed_names ${i} name)
  list(GET embed_paths ${i} path)
  string(APPEND asm "    .balign 16\n    .global dosarin_embed_${i}_begin\n    .global dosarin_embed_${i}_end\ndosarin_embed_${i}_begin:\n    .incbin \"${path}\"\ndosarin_embed_${i}_end:\n    .byte 0\n")
  string(APPEND decls "extern \"C\" const char dosarin_embed_${i}_begin[];\nextern \"C\" const char dosarin_embed_${i}_end[];\n")
  string(APPEND table "    {\"${name}\", dosarin_embed_${i}_begin, dosarin_embed_${i}_end},\n")
endforeach()
string(APPEND asm "    .section .note.GNU-stack,\"\",@progbits\n")

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/embedded/embedded_data.S CONTENT "${asm}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/embedded/embedded_table.cpp CONTENT
"#include <string_view>
#include \"core/embedded.h\"
${decls}
namespace dosarin {
namespace {
struct Entry { std::string_view name; const char* begin; const char* end; };
const Entry entries[] = {
${table}};
}  // namespace
std::optional<std::string_view> embeddedFile(std::string_view name) {
    for (const Entry& e : entries)
        if (e.name == name) return std::string_view(e.begin, static_cast<size_t>(e.end - e.begin));
    return std::nullopt;
}
}  // namespace dosarin
")

add_library(dosarin_embedded STATIC
  ${CMAKE_BINARY_DIR}/embedded/embedded_data.S
  ${CMAKE_BINARY_DIR}/embedded/embedded_table.cpp)
target_include_directories(dosarin_embedded PUBLIC ${CMAKE_SOURCE_DIR}/src)
set_source_files_properties(${CMAKE_BINARY_DIR}/embedded/embedded_data.S PROPERTIES
  OBJECT_DEPENDS "${embed_paths}")
add_dependencies(dosarin_embedded dosarin_page)
