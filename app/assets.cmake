# Embeds the page folder (ui/) into the program: a host tool compresses each
# file with Brotli into a generated source that becomes part of quorlin_lib.

add_executable(quorlin_embed_assets ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(quorlin_embed_assets PRIVATE PkgConfig::BROTLIENC)

set(QUORLIN_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
file(GLOB_RECURSE QUORLIN_UI_FILES CONFIGURE_DEPENDS ${QUORLIN_UI_DIR}/*)
# Editor leftovers and hidden files are not part of the page.
list(FILTER QUORLIN_UI_FILES EXCLUDE REGEX "/\\.|~$|\\.swp$")
list(SORT QUORLIN_UI_FILES)

set(QUORLIN_EMBEDDED_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${QUORLIN_EMBEDDED_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND quorlin_embed_assets ${QUORLIN_EMBEDDED_ASSETS_CPP} ${QUORLIN_UI_DIR} ${QUORLIN_UI_FILES}
  DEPENDS quorlin_embed_assets ${QUORLIN_UI_FILES}
  COMMENT "Embedding the page files"
  VERBATIM)
list(APPEND QUORLIN_GENERATED_SOURCES ${QUORLIN_EMBEDDED_ASSETS_CPP})

# A small program that runs the shell with the embedded page and a stand-in
# command handler, for looking at the window by hand. quorlin_lib is defined
# after this file is included; CMake resolves the name when it generates.
add_executable(quorlin_shell_demo ${CMAKE_CURRENT_SOURCE_DIR}/tools/shell_demo.cpp)
target_link_libraries(quorlin_shell_demo PRIVATE quorlin_lib)
