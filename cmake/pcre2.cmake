# PCRE2 (8-bit). Natively Debian's libpcre2-dev; for MinGW a static build of Debian's source
# package, fetched by scripts/setup.sh into build/deps/pcre2-src and built here once per tree.
add_library(dorvex_pcre2 INTERFACE)
if(NOT CMAKE_CROSSCOMPILING)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
  target_link_libraries(dorvex_pcre2 INTERFACE PkgConfig::PCRE2)
else()
  set(_src ${PROJECT_SOURCE_DIR}/build/deps/pcre2-src)
  set(_bin ${CMAKE_BINARY_DIR}/pcre2-build)
  set(_inst ${CMAKE_BINARY_DIR}/pcre2-install)
  if(NOT EXISTS ${_src}/CMakeLists.txt)
    message(FATAL_ERROR "PCRE2 source missing at ${_src}: run scripts/setup.sh")
  endif()
  if(NOT EXISTS ${_inst}/lib/libpcre2-8.a)
    message(STATUS "Building PCRE2 for ${CMAKE_SYSTEM_PROCESSOR}")
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${_src} -B ${_bin} -G Ninja
        -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_INSTALL_PREFIX=${_inst} -DBUILD_SHARED_LIBS=OFF -DPCRE2_BUILD_PCRE2_8=ON
        -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_SUPPORT_JIT=OFF
        -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_UNICODE=ON
        -DCMAKE_POLICY_DEFAULT_CMP0091=NEW
      RESULT_VARIABLE _rc OUTPUT_QUIET)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "PCRE2 configure failed")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${_bin} --target install RESULT_VARIABLE _rc OUTPUT_QUIET)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "PCRE2 build failed")
    endif()
  endif()
  target_include_directories(dorvex_pcre2 INTERFACE ${_inst}/include)
  target_link_libraries(dorvex_pcre2 INTERFACE ${_inst}/lib/libpcre2-8.a)
  target_compile_definitions(dorvex_pcre2 INTERFACE PCRE2_STATIC)
endif()
