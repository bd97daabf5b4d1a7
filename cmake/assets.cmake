# The embedded page: tools/embed_assets compresses the built page (dist/ at the repository
# root, the output of `npm run build` in ui/) into a C++ table linked into tovik_core. Without
# a built page the program embeds the small stand-in page of tests/page. The tests always use
# tests/page (their own table in tovik_test_support), whatever the program embeds.
add_executable(embed_assets tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::DEPS OpenSSL::Crypto)

set(TOVIK_GENERATED ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${TOVIK_GENERATED})

# Adds a command that writes <out> with the table of <folder> under the name <function>;
# further arguments are what the table depends on besides the folder's current files.
function(tovik_embed_page out function folder)
  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS ${folder}/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND embed_assets table ${out} ${function} ${folder}
    DEPENDS embed_assets ${page_files} ${ARGN}
    COMMENT "Embedding the page from ${folder}"
    VERBATIM)
endfunction()

# The page is built with Vite into dist/ as part of the program's build, so the program
# always embeds the page of its own sources.
option(TOVIK_BUILD_PAGE "Build the page in ui/ with npm and embed it" ON)
find_program(NPM_EXECUTABLE npm)
set(page_stamp "")
if(TOVIK_BUILD_PAGE AND NPM_EXECUTABLE AND EXISTS ${CMAKE_SOURCE_DIR}/ui/package.json)
  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/src/*)
  list(FILTER ui_sources EXCLUDE REGEX "\\.test\\.ts$")
  set(page_stamp ${TOVIK_GENERATED}/page.stamp)
  add_custom_command(
    OUTPUT ${page_stamp}
    COMMAND ${NPM_EXECUTABLE} run --silent build
    COMMAND ${CMAKE_COMMAND} -E touch ${page_stamp}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui
    DEPENDS ${ui_sources} ${CMAKE_SOURCE_DIR}/ui/index.html ${CMAKE_SOURCE_DIR}/ui/package-lock.json
            ${CMAKE_SOURCE_DIR}/ui/vite.config.ts ${CMAKE_SOURCE_DIR}/src/shell/icon.png
    COMMENT "Building the page"
    VERBATIM)
  set(TOVIK_PAGE_DIR ${CMAKE_SOURCE_DIR}/dist)
elseif(EXISTS ${CMAKE_SOURCE_DIR}/dist/index.html)
  set(TOVIK_PAGE_DIR ${CMAKE_SOURCE_DIR}/dist)
else()
  set(TOVIK_PAGE_DIR ${CMAKE_SOURCE_DIR}/tests/page)
endif()
tovik_embed_page(${TOVIK_GENERATED}/embedded_assets.cpp tovik::embedded_assets ${TOVIK_PAGE_DIR} ${page_stamp})
tovik_embed_page(${TOVIK_GENERATED}/test_page_assets.cpp tovik_test_page_assets ${CMAKE_SOURCE_DIR}/tests/page)

add_custom_command(
  OUTPUT ${TOVIK_GENERATED}/icon_png.cpp
  COMMAND embed_assets raw ${TOVIK_GENERATED}/icon_png.cpp tovik_icon_png ${CMAKE_SOURCE_DIR}/src/shell/icon.png
  DEPENDS embed_assets ${CMAKE_SOURCE_DIR}/src/shell/icon.png
  VERBATIM)

target_sources(tovik_core PRIVATE ${TOVIK_GENERATED}/embedded_assets.cpp ${TOVIK_GENERATED}/icon_png.cpp)
add_library(tovik_test_page STATIC ${TOVIK_GENERATED}/test_page_assets.cpp)
target_link_libraries(tovik_test_page PUBLIC tovik_core)
