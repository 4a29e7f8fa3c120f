# The release form of the shipped add-in:
#  - Windows: a version resource (VERSIONINFO) generated from the project version, so Windows'
#    file properties show FileVersion, ProductVersion, ProductName and FileDescription;
#  - line-level debug information (-g) for our own objects in the add-in, moved after linking
#    into <file>.debug beside it (objcopy --only-keep-debug), the add-in then stripped and tied
#    to that file by .gnu_debuglink. This runs as the link step's POST_BUILD, so the file that
#    the tests load is the file that ships, and the package never carries the debug file;
#  - one section per function and per datum in our objects, and the link keeps only the
#    sections that the entry points reach (--gc-sections).
# The DLLs and the Linux .so alike; not the sanitizer build, which never ships and whose reports
# read the add-in's own symbols and line tables.
#
# Included from the top CMakeLists.txt before the layers: each layer links dorvex_shipped_code
# (cmake/layers.cmake), whose compile options give its objects that form. GCC emits the same
# code with or without -g and the same functions in their own sections, so the tests that link
# the layers directly run the same code as the add-in. dorvex_release_form(<target>) then gives
# the shipped target its resource, its link and its debug file.
add_library(dorvex_shipped_code INTERFACE)
if(DORVEX_SANITIZED)
  function(dorvex_release_form target)
  endfunction()
  return()
endif()
target_compile_options(dorvex_shipped_code INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:-g -ffunction-sections -fdata-sections>)
if(NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP)
  message(FATAL_ERROR "release: the toolchain's objcopy and strip are needed (CMAKE_OBJCOPY, CMAKE_STRIP)")
endif()

function(dorvex_release_form target)
  get_target_property(_name ${target} OUTPUT_NAME)
  if(NOT _name)
    set(_name ${target})
  endif()
  set(_file ${_name}${CMAKE_SHARED_LIBRARY_SUFFIX})
  target_link_libraries(${target} PRIVATE dorvex_shipped_code)
  target_link_options(${target} PRIVATE -Wl,--gc-sections)

  # ---- the version resource (Windows) ------------------------------------------------------
  if(WIN32)
    enable_language(RC)
    foreach(_part MAJOR MINOR PATCH TWEAK)
      if("${PROJECT_VERSION_${_part}}" STREQUAL "")
        set(DORVEX_VERSION_${_part} 0)
      else()
        set(DORVEX_VERSION_${_part} ${PROJECT_VERSION_${_part}})
      endif()
    endforeach()
    # FileVersion as Windows shows it, in four parts (1.1.0.0); ProductVersion as the project
    # says it.
    set(DORVEX_FILE_VERSION
        ${DORVEX_VERSION_MAJOR}.${DORVEX_VERSION_MINOR}.${DORVEX_VERSION_PATCH}.${DORVEX_VERSION_TWEAK})
    set(DORVEX_FILE_DESCRIPTION "Asterisk telephony add-in for 1C:Enterprise")
    set(DORVEX_DLL_FILE_NAME ${_file})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/DorvexDll.rc.in
                   ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  endif()

  # ---- debug information beside the add-in -------------------------------------------------
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE_NAME:${target}>
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/${_file}.debug
    COMMENT "Moving the debug information of ${_file} into ${_file}.debug"
    VERBATIM)
endfunction()
