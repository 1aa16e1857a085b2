# Content made at build time and compiled into vemo_config: the placeholder page, compressed with
# Brotli, and the drawn window icon as raw pixels. The bundle's icon files go to icons/ in the
# build folder.

find_program(VEMO_BROTLI brotli REQUIRED)
find_program(VEMO_PNG2ICNS png2icns REQUIRED)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)

set(page_source ${CMAKE_SOURCE_DIR}/ui/index.html)
set(stored_page ${CMAKE_CURRENT_BINARY_DIR}/index.html.br)
add_custom_command(
  OUTPUT ${stored_page}
  COMMAND ${VEMO_BROTLI} --quality=11 --force --no-copy-stat --output=${stored_page} ${page_source}
  DEPENDS ${page_source}
  COMMENT "Compressing the placeholder page"
  VERBATIM)

add_executable(vemo_draw_icon ${CMAKE_SOURCE_DIR}/tools/draw_icon.cpp)
target_link_libraries(vemo_draw_icon PRIVATE PkgConfig::CAIRO)

set(icon_pixels ${CMAKE_CURRENT_BINARY_DIR}/window_icon.rgba)
set(icons_dir ${CMAKE_BINARY_DIR}/icons)
set(icon_png ${icons_dir}/icon.png)
set(icon_icns ${icons_dir}/icon.icns)
set(scaled_dir ${CMAKE_CURRENT_BINARY_DIR}/icon_sizes)
set(scaled_args)
set(scaled_pngs)
foreach(edge 16 32 128 256 512)
  list(APPEND scaled_args ${edge}=${scaled_dir}/icon_${edge}.png)
  list(APPEND scaled_pngs ${scaled_dir}/icon_${edge}.png)
endforeach()
add_custom_command(
  OUTPUT ${icon_pixels} ${icon_png} ${scaled_pngs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${icons_dir} ${scaled_dir}
  COMMAND vemo_draw_icon ${icon_pixels} ${icon_png} ${scaled_args}
  DEPENDS vemo_draw_icon
  COMMENT "Drawing the window icon"
  VERBATIM)
add_custom_command(
  OUTPUT ${icon_icns}
  COMMAND ${VEMO_PNG2ICNS} ${icon_icns} ${scaled_pngs} ${icon_png}
  DEPENDS ${scaled_pngs} ${icon_png}
  COMMENT "Packing icons/icon.icns"
  VERBATIM)
add_custom_target(vemo_bundle_icons ALL DEPENDS ${icon_png} ${icon_icns})

set(generated_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${generated_dir}/embedded_files.hpp CONTENT
  "#pragma once\n#define VEMO_STORED_PAGE_FILE \"${stored_page}\"\n#define VEMO_WINDOW_ICON_FILE \"${icon_pixels}\"\n")

target_sources(vemo_config PRIVATE embedded_assets.cpp ${stored_page} ${icon_pixels})
target_include_directories(vemo_config PRIVATE ${generated_dir})
set_source_files_properties(embedded_assets.cpp PROPERTIES OBJECT_DEPENDS
  "${stored_page};${icon_pixels}")
