# Files compiled into the executable: the built page, the product catalogue and the window
# icon, each set as a library of its own (sources written by embed_sources.cmake; see
# src/core/embedded.h), so that only the shell waits for the page build.
include(${CMAKE_CURRENT_LIST_DIR}/embed_sources.cmake)

# dosarin_embed_library(<target> <source dir> [DEPENDS p...]): the library from the sources
# in <source dir>; DEPENDS names the .incbin'd files when they are known at configure time.
function(dosarin_embed_library target dir)
  cmake_parse_arguments(E "" "" "DEPENDS" ${ARGN})
  add_library(${target} STATIC ${dir}/data.S ${dir}/table.cpp)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  if(E_DEPENDS)
    set_source_files_properties(${dir}/data.S PROPERTIES OBJECT_DEPENDS "${E_DEPENDS}")
  endif()
endfunction()

# The page: every file of frontend/dist, built by Vite when the front-end exists. Which
# files there are (the typeface's among them) is known only after the build, so the build
# step also writes the sources that embed them.
set(page_sources_dir ${CMAKE_BINARY_DIR}/embedded/dosarin_embedded_page)
if(DOSARIN_PAGE AND EXISTS ${CMAKE_SOURCE_DIR}/frontend/package.json)
  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/frontend/src/*
       ${CMAKE_SOURCE_DIR}/frontend/public/*)
  file(GLOB page_config CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/frontend/*.json
       ${CMAKE_SOURCE_DIR}/frontend/*.js
       ${CMAKE_SOURCE_DIR}/frontend/*.html)
  add_custom_command(
    OUTPUT ${page_sources_dir}/data.S ${page_sources_dir}/table.cpp
    COMMAND npm run build --silent
    COMMAND ${CMAKE_COMMAND} -DEMBED_DIR=${CMAKE_SOURCE_DIR}/frontend/dist
            -DEMBED_OUT=${page_sources_dir} -DEMBED_PREFIX=dosarin_embedded_page
            -DEMBED_FUNCTION=embeddedPageFile -DEMBED_DEPFILE=${page_sources_dir}/data.d
            -DWIN32=${WIN32}
            -P ${CMAKE_CURRENT_LIST_DIR}/embed_sources.cmake
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/frontend
    DEPENDS ${page_sources} ${page_config} ${CMAKE_CURRENT_LIST_DIR}/embed_sources.cmake
    DEPFILE ${page_sources_dir}/data.d
    COMMENT "Building the page (frontend/dist)"
    VERBATIM)
  dosarin_embed_library(dosarin_embedded_page ${page_sources_dir})
else()
  # No page (none yet, or DOSARIN_PAGE off): a one-line stand-in so the executable still has
  # an index page.
  set(page_dir ${CMAKE_BINARY_DIR}/placeholder-page)
  file(WRITE ${page_dir}/index.html "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>dosarin</title></head><body><div id=\"app\"></div></body></html>")
  dosarin_write_embed_sources(${page_sources_dir} dosarin_embedded_page embeddedPageFile
                              NAMES index.html PATHS ${page_dir}/index.html)
  dosarin_embed_library(dosarin_embedded_page ${page_sources_dir} DEPENDS ${page_dir}/index.html)
endif()

# The product catalogue.
set(catalogue_names)
set(catalogue_paths)
if(EXISTS ${CMAKE_SOURCE_DIR}/resources/catalogue.json)
  set(catalogue_names "catalogue.json")
  set(catalogue_paths "${CMAKE_SOURCE_DIR}/resources/catalogue.json")
endif()
set(catalogue_sources_dir ${CMAKE_BINARY_DIR}/embedded/dosarin_embedded_catalogue)
dosarin_write_embed_sources(${catalogue_sources_dir} dosarin_embedded_catalogue embeddedResource
                            NAMES ${catalogue_names} PATHS ${catalogue_paths})
dosarin_embed_library(dosarin_embedded_catalogue ${catalogue_sources_dir} DEPENDS ${catalogue_paths})

# The window icon, drawn once in resources/icons/com.dosarin.Dosarin.svg; the PNG renderings
# beside it are what the window hands to the window manager.
set(icon_names)
set(icon_paths)
foreach(size 48 128)
  list(APPEND icon_names "${size}.png")
  list(APPEND icon_paths "${CMAKE_SOURCE_DIR}/resources/icons/com.dosarin.Dosarin-${size}.png")
endforeach()
set(icon_sources_dir ${CMAKE_BINARY_DIR}/embedded/dosarin_embedded_icon)
dosarin_write_embed_sources(${icon_sources_dir} dosarin_embedded_icon embeddedIcon
                            NAMES ${icon_names} PATHS ${icon_paths})
dosarin_embed_library(dosarin_embedded_icon ${icon_sources_dir} DEPENDS ${icon_paths})
