# PCRE2 (8-bit), linked statically everywhere: a static build of Debian's source package, fetched
# by scripts/setup.sh into build/deps/pcre2-src, built once per build tree as an external project
# when the build first needs it (configuring never compiles it). Position-independent, since the
# Linux add-in is a shared object that must not need the system's libpcre2; one section per
# function, so the add-in's link drops what the pattern search never calls. No sanitizer: it is
# Debian's code, not ours, and the sanitizer builds read only our own.
include(ExternalProject)
set(_src ${PROJECT_SOURCE_DIR}/build/deps/pcre2-src)
set(_inst ${CMAKE_BINARY_DIR}/pcre2-install)
set(_lib ${_inst}/lib/${CMAKE_STATIC_LIBRARY_PREFIX}pcre2-8${CMAKE_STATIC_LIBRARY_SUFFIX})
if(NOT EXISTS ${_src}/CMakeLists.txt)
  message(FATAL_ERROR "PCRE2 source missing at ${_src}: run scripts/setup.sh")
endif()
if(CMAKE_TOOLCHAIN_FILE)
  set(_compiler -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
else()
  set(_compiler -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER})
endif()
ExternalProject_Add(pcre2_external
  SOURCE_DIR ${_src}
  BINARY_DIR ${CMAKE_BINARY_DIR}/pcre2-build
  INSTALL_DIR ${_inst}
  CMAKE_ARGS ${_compiler} -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    "-DCMAKE_C_FLAGS=-ffunction-sections -fdata-sections"
    -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR> -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF
    -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF
    -DPCRE2_SUPPORT_JIT=OFF -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF
    -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBZ=OFF
    -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF
    -DCMAKE_POLICY_DEFAULT_CMP0091=NEW
  # Ninja learns here who makes the library that the add-in's link reads.
  BUILD_BYPRODUCTS ${_lib}
  # The source is read only; nothing to fetch, patch or update.
  DOWNLOAD_COMMAND "" UPDATE_COMMAND ""
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)

add_library(dorvex_pcre2 INTERFACE)
target_include_directories(dorvex_pcre2 INTERFACE ${_inst}/include)
target_link_libraries(dorvex_pcre2 INTERFACE ${_lib})
target_compile_definitions(dorvex_pcre2 INTERFACE PCRE2_STATIC)
# Whatever links PCRE2 compiles and links after it is installed.
add_dependencies(dorvex_pcre2 pcre2_external)
