# dorvex_layer(target folder): the include root of one layer of the library. It lives in the build
# tree and holds one symbolic link, named after the layer's folder, to that folder. A layer's
# root is PUBLIC, so a layer sees its own folder and those of the layers it links, which all lie
# below it (component -> drivers -> telephony -> platform, component -> addin -> platform); an
# include of a layer above names a folder its compiler cannot find, and fails to build. The
# project root is on no layer's include path.
#
# Every layer is code that ships: its objects take the release form (dorvex_shipped_code,
# cmake/release.cmake) and, in the fuzz build, libFuzzer's coverage (the fuzz targets link the
# layers as the add-in does).
function(dorvex_layer target folder)
  set(_root ${PROJECT_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${_root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${_root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${_root})
  target_link_libraries(${target} PRIVATE dorvex_shipped_code)
  if(DORVEX_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()
