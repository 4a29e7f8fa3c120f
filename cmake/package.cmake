# The package preset: the add-in package built from the win32, win64 and native build trees, and
# its check (tests/package/check_package.sh) as this tree's one test. Each tree is built here,
# through its own preset, as far as the package and its check need it: the add-in, the console
# host that reads a DLL's version, the host-side ABI test that loads each file from the package.
# A tree already built by its own workflow is only brought up to date.
# Included from the top CMakeLists.txt when DORVEX_PACKAGE is set, instead of the project.
include(ExternalProject)
enable_testing()
set(_trees)
foreach(_preset win32 win64 native)
  ExternalProject_Add(package_${_preset}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${PROJECT_SOURCE_DIR}/build/${_preset}
    DOWNLOAD_COMMAND "" UPDATE_COMMAND "" INSTALL_COMMAND ""
    CONFIGURE_COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} --preset ${_preset}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR>
      --target DorvexDll console_host shipped_abi_test
    BUILD_ALWAYS ON
    USES_TERMINAL_CONFIGURE ON USES_TERMINAL_BUILD ON)
  list(APPEND _trees package_${_preset})
endforeach()

set(_zip ${CMAKE_BINARY_DIR}/DorvexDll.zip)
add_custom_target(package_zip ALL
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/package.sh ${_zip}
  BYPRODUCTS ${_zip}
  COMMENT "The add-in package ${_zip}"
  VERBATIM)
add_dependencies(package_zip ${_trees})

add_test(NAME package_check COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/check_package.sh
  ${PROJECT_SOURCE_DIR}/build/win32 ${PROJECT_SOURCE_DIR}/build/win64
  ${PROJECT_SOURCE_DIR}/build/native)
set_tests_properties(package_check PROPERTIES TIMEOUT 600)
