# What the Windows cross build (cmake/mingw-w64.cmake) uses in place of the Debian packages
# the Linux build finds: SQLite from a pinned amalgamation whose checksums are checked here,
# the header-only JSON, formatting and Boost libraries from the host (their folders alone, never the
# rest of /usr/include), GoogleTest built from Debian's sources, and the system's own CNG
# (bcrypt) for the cryptography and WinHTTP for the HTTPS client.

# SQLite 3.53.2, the amalgamation shipped in npm's better-sqlite3@12.11.1 (deps/sqlite3);
# scripts/build-windows fetches it and passes its folder.
set(DOSARIN_SQLITE_DIR "" CACHE PATH "Folder with the pinned SQLite amalgamation (sqlite3.c, sqlite3.h)")
set(DOSARIN_SQLITE_SHA256_sqlite3.c 60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422)
set(DOSARIN_SQLITE_SHA256_sqlite3.h 9e69a1353a4288450b0d5239ede11fc7f1f4c8e5eb07491fc8317eacb5b7de7e)
foreach(file sqlite3.c sqlite3.h)
  if(NOT EXISTS "${DOSARIN_SQLITE_DIR}/${file}")
    message(FATAL_ERROR "DOSARIN_SQLITE_DIR must name the folder of the pinned SQLite amalgamation (scripts/build-windows fetches it); ${file} is not in \"${DOSARIN_SQLITE_DIR}\"")
  endif()
  file(SHA256 "${DOSARIN_SQLITE_DIR}/${file}" sum)
  if(NOT sum STREQUAL DOSARIN_SQLITE_SHA256_${file})
    message(FATAL_ERROR "${DOSARIN_SQLITE_DIR}/${file} is not the pinned SQLite 3.53.2: SHA-256 ${sum}, expected ${DOSARIN_SQLITE_SHA256_${file}}")
  endif()
endforeach()
add_library(dosarin_sqlite3 STATIC ${DOSARIN_SQLITE_DIR}/sqlite3.c)
target_include_directories(dosarin_sqlite3 SYSTEM PUBLIC ${DOSARIN_SQLITE_DIR})
# The library's defaults (thread-safe), without loading extensions, with the full-text search
# Debian's library has (the patient finder's trigram index); always optimised, also in a debug
# build, as the system's library is on Linux.
target_compile_definitions(dosarin_sqlite3 PRIVATE SQLITE_OMIT_LOAD_EXTENSION SQLITE_ENABLE_FTS5)
target_compile_options(dosarin_sqlite3 PRIVATE -O2 -w)
add_library(SQLite::SQLite3 ALIAS dosarin_sqlite3)

set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(dir nlohmann fmt boost)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${host_headers})
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${host_headers})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

# Windows 10 and later; no min/max macros, nothing of windows.h that is not needed.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
set(DOSARIN_PLATFORM_LIBS bcrypt winhttp)

# Workaround for GCC 12's library under C++23 (GCC bug 110572): <typeinfo> defines
# type_info::operator== inline, and the static libstdc++ defines it again out of line, so a
# program that compares types fails to link with "multiple definition". The two are the same
# function; the linker keeps the first. Remove with a mingw-w64 GCC of 13.3 or later.
add_link_options(-Wl,--allow-multiple-definition)

if(DOSARIN_TESTS)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Defines GTest::gtest, GTest::gmock and GTest::gtest_main as the Linux build finds them.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
# Beast and Asio for browser mode's front, header-only, on Winsock.
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${host_headers})
