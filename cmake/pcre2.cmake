# PCRE2 (8-bit), linked statically everywhere: a static build of Debian's source package, fetched
# by scripts/setup.sh into build/deps/pcre2-src and built here once per tree. Position-independent,
# since the Linux add-in is a shared object that must not need the system's libpcre2.
add_library(dorvex_pcre2 INTERFACE)
set(_src ${PROJECT_SOURCE_DIR}/build/deps/pcre2-src)
set(_bin ${CMAKE_BINARY_DIR}/pcre2-build)
set(_inst ${CMAKE_BINARY_DIR}/pcre2-install)
if(NOT EXISTS ${_src}/CMakeLists.txt)
  message(FATAL_ERROR "PCRE2 source missing at ${_src}: run scripts/setup.sh")
endif()
if(NOT EXISTS ${_inst}/lib/libpcre2-8.a)
  message(STATUS "Building PCRE2 for ${CMAKE_SYSTEM_PROCESSOR}")
  set(_toolchain)
  if(CMAKE_TOOLCHAIN_FILE)
    set(_toolchain -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
  else()
    set(_toolchain -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${_src} -B ${_bin} -G Ninja ${_toolchain}
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON
      -DCMAKE_INSTALL_PREFIX=${_inst} -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF
      -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF
      -DPCRE2_SUPPORT_JIT=OFF -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF
      -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBZ=OFF
      -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF
      -DCMAKE_POLICY_DEFAULT_CMP0091=NEW
    RESULT_VARIABLE _rc OUTPUT_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "PCRE2 configure failed")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${_bin} --target install RESULT_VARIABLE _rc
                  OUTPUT_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "PCRE2 build failed")
  endif()
endif()
target_include_directories(dorvex_pcre2 INTERFACE ${_inst}/include)
target_link_libraries(dorvex_pcre2 INTERFACE ${_inst}/lib/libpcre2-8.a)
target_compile_definitions(dorvex_pcre2 INTERFACE PCRE2_STATIC)
