# Files compiled into the executable: the built page and the product catalogue. Each file
# is pulled in with the assembler's .incbin, so large files cost no compile time; a
# generated table maps names to bytes (see src/core/embedded.h). The page and the
# catalogue are separate libraries so that only the shell waits for the page build.

# dosarin_embed(<target> <function> NAMES n... PATHS p... [DEPENDS_ON target])
function(dosarin_embed target function)
  cmake_parse_arguments(E "" "DEPENDS_ON" "NAMES;PATHS" ${ARGN})
  set(asm "    .section .rodata\n")
  set(decls "")
  set(table "")
  set(i 0)
  foreach(name path IN ZIP_LISTS E_NAMES E_PATHS)
    set(sym "${target}_${i}")
    string(APPEND asm "    .balign 16\n    .global ${sym}_begin\n    .global ${sym}_end\n${sym}_begin:\n    .incbin \"${path}\"\n${sym}_end:\n    .byte 0\n")
    string(APPEND decls "extern \"C\" const char ${sym}_begin[];\nextern \"C\" const char ${sym}_end[];\n")
    string(APPEND table "    {\"${name}\", ${sym}_begin, ${sym}_end},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  if(i EQUAL 0)
    set(table "    {\"\", nullptr, nullptr},\n")
  endif()
  string(APPEND asm "    .section .note.GNU-stack,\"\",@progbits\n")
  set(dir ${CMAKE_BINARY_DIR}/embedded/${target})
  file(CONFIGURE OUTPUT ${dir}/data.S CONTENT "${asm}")
  file(CONFIGURE OUTPUT ${dir}/table.cpp CONTENT
"#include <string_view>
#include \"core/embedded.h\"
${decls}
namespace dosarin {
namespace {
struct Entry { std::string_view name; const char* begin; const char* end; };
const Entry entries[] = {
${table}};
}  // namespace
std::optional<std::string_view> ${function}(std::string_view name) {
    for (const Entry& e : entries)
        if (e.begin != nullptr && e.name == name)
            return std::string_view(e.begin, static_cast<size_t>(e.end - e.begin));
    return std::nullopt;
}
}  // namespace dosarin
")
  add_library(${target} STATIC ${dir}/data.S ${dir}/table.cpp)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  set_source_files_properties(${dir}/data.S PROPERTIES OBJECT_DEPENDS "${E_PATHS}")
  if(E_DEPENDS_ON)
    add_dependencies(${target} ${E_DEPENDS_ON})
  endif()
endfunction()

# The page: frontend/dist, built by Vite when the front-end exists.
set(DOSARIN_PAGE_DIR ${CMAKE_SOURCE_DIR}/frontend/dist)
set(DOSARIN_PAGE_FILES index.html assets/index.js assets/index.css)
if(EXISTS ${CMAKE_SOURCE_DIR}/frontend/package.json)
  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/frontend/src/*
       ${CMAKE_SOURCE_DIR}/frontend/public/*)
  file(GLOB page_config CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/frontend/*.json
       ${CMAKE_SOURCE_DIR}/frontend/*.js
       ${CMAKE_SOURCE_DIR}/frontend/*.html)
  set(page_outputs)
  foreach(f ${DOSARIN_PAGE_FILES})
    list(APPEND page_outputs ${DOSARIN_PAGE_DIR}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${page_outputs}
    COMMAND npm run build --silent
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/frontend
    DEPENDS ${page_sources} ${page_config}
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
set(page_names)
set(page_paths)
foreach(f ${DOSARIN_PAGE_FILES})
  list(APPEND page_names "${f}")
  list(APPEND page_paths "${DOSARIN_PAGE_DIR}/${f}")
endforeach()
dosarin_embed(dosarin_embedded_page embeddedPageFile NAMES ${page_names} PATHS ${page_paths}
              DEPENDS_ON dosarin_page)

# The product catalogue.
set(catalogue_names)
set(catalogue_paths)
if(EXISTS ${CMAKE_SOURCE_DIR}/resources/catalogue.json)
  set(catalogue_names "catalogue.json")
  set(catalogue_paths "${CMAKE_SOURCE_DIR}/resources/catalogue.json")
endif()
dosarin_embed(dosarin_embedded_catalogue embeddedResource NAMES ${catalogue_names} PATHS ${catalogue_paths})

# The window icon, drawn once in resources/icons/com.dosarin.Dosarin.svg; the PNG renderings
# beside it are what the window hands to the window manager.
set(icon_names)
set(icon_paths)
foreach(size 48 128)
  list(APPEND icon_names "${size}.png")
  list(APPEND icon_paths "${CMAKE_SOURCE_DIR}/resources/icons/com.dosarin.Dosarin-${size}.png")
endforeach()
dosarin_embed(dosarin_embedded_icon embeddedIcon NAMES ${icon_names} PATHS ${icon_paths})
