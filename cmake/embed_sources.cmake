# Writes the two sources of an embedded file set: data.S pulls each file in with the
# assembler's .incbin, so large files cost no compile time, and table.cpp maps names to
# bytes (see src/core/embedded.h). Included by embed.cmake at configure time, and run as a
# script at build time for a folder whose files are known only once it is built:
#
#   cmake -DEMBED_DIR=<folder> -DEMBED_OUT=<dir> -DEMBED_PREFIX=<symbol prefix>
#         -DEMBED_FUNCTION=<function> [-DEMBED_DEPFILE=<file>] -P embed_sources.cmake
#
# embeds every file below <folder> under its path there ("index.html", "assets/x.woff2").
# The depfile names those files, so the build runs the step again when one changes.

# dosarin_write_embed_sources(<out dir> <symbol prefix> <function> NAMES n... PATHS p...)
function(dosarin_write_embed_sources out prefix function)
  cmake_parse_arguments(E "" "" "NAMES;PATHS" ${ARGN})
  set(asm "    .section .rodata\n")
  set(decls "")
  set(table "")
  set(i 0)
  foreach(name path IN ZIP_LISTS E_NAMES E_PATHS)
    set(sym "${prefix}_${i}")
    string(APPEND asm "    .balign 16\n    .global ${sym}_begin\n    .global ${sym}_end\n${sym}_begin:\n    .incbin \"${path}\"\n${sym}_end:\n    .byte 0\n")
    string(APPEND decls "extern \"C\" const char ${sym}_begin[];\nextern \"C\" const char ${sym}_end[];\n")
    string(APPEND table "    {\"${name}\", ${sym}_begin, ${sym}_end},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  if(i EQUAL 0)
    set(table "    {\"\", nullptr, nullptr},\n")
  endif()
  # No executable stack on Linux; the Windows assembler knows no such section (a script run
  # for a Windows build passes -DWIN32=1).
  if(NOT WIN32)
    string(APPEND asm "    .section .note.GNU-stack,\"\",@progbits\n")
  endif()
  file(CONFIGURE OUTPUT ${out}/data.S CONTENT "${asm}")
  file(CONFIGURE OUTPUT ${out}/table.cpp CONTENT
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
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${EMBED_DIR} ${EMBED_DIR}/*)
  list(SORT files)
  if(NOT files)
    message(FATAL_ERROR "nothing to embed in ${EMBED_DIR}")
  endif()
  set(paths)
  foreach(f ${files})
    list(APPEND paths ${EMBED_DIR}/${f})
  endforeach()
  dosarin_write_embed_sources(${EMBED_OUT} ${EMBED_PREFIX} ${EMBED_FUNCTION} NAMES ${files} PATHS ${paths})
  # The .incbin'd bytes may have changed while the sources did not: build them again.
  file(TOUCH ${EMBED_OUT}/data.S ${EMBED_OUT}/table.cpp)
  if(EMBED_DEPFILE)
    set(deps "")
    foreach(p ${paths})
      string(REPLACE " " "\\ " p "${p}")
      string(APPEND deps " ${p}")
    endforeach()
    file(WRITE ${EMBED_DEPFILE} "${EMBED_OUT}/data.S:${deps}\n")
  endif()
endif()
