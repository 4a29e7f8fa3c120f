# The release form of the shipped add-in:
#  - Windows: a version resource (VERSIONINFO) generated from the project version, so Windows'
#    file properties show FileVersion, ProductVersion, ProductName and FileDescription;
#  - line-level debug information (-g) for our own objects in the add-in, moved after linking
#    into <file>.debug beside it (objcopy --only-keep-debug), the add-in then stripped and tied
#    to that file by .gnu_debuglink. This runs as the link step's POST_BUILD, so the file that
#    the tests load is the file that ships, and the package never carries the debug file.
# The DLLs and the Linux .so alike; not the sanitizer build, which never ships and whose reports
# read the add-in's own symbols and line tables.
# Included from the top CMakeLists.txt after the DorvexDll target is defined.
if(DORVEX_SANITIZED)
  return()
endif()
if(NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP)
  message(FATAL_ERROR "release: the toolchain's objcopy and strip are needed (CMAKE_OBJCOPY, CMAKE_STRIP)")
endif()

get_target_property(_dorvex_name DorvexDll OUTPUT_NAME)
if(NOT _dorvex_name)
  set(_dorvex_name DorvexDll)
endif()
set(DORVEX_DLL_FILE_NAME ${_dorvex_name}${CMAKE_SHARED_LIBRARY_SUFFIX})

# ---- the version resource (Windows) --------------------------------------------------------
if(WIN32)
  enable_language(RC)
  foreach(_part MAJOR MINOR PATCH TWEAK)
    if("${PROJECT_VERSION_${_part}}" STREQUAL "")
      set(DORVEX_VERSION_${_part} 0)
    else()
      set(DORVEX_VERSION_${_part} ${PROJECT_VERSION_${_part}})
    endif()
  endforeach()
  # FileVersion as Windows shows it, in four parts (1.1.0.0); ProductVersion as the project says it.
  set(DORVEX_FILE_VERSION
      ${DORVEX_VERSION_MAJOR}.${DORVEX_VERSION_MINOR}.${DORVEX_VERSION_PATCH}.${DORVEX_VERSION_TWEAK})
  set(DORVEX_FILE_DESCRIPTION "Asterisk telephony add-in for 1C:Enterprise")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/DorvexDll.rc.in ${CMAKE_CURRENT_BINARY_DIR}/DorvexDll.rc @ONLY)
  target_sources(DorvexDll PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/DorvexDll.rc)
endif()

# ---- debug information beside the add-in ---------------------------------------------------
# -g for the add-in's own objects and for every static library of this project linked into it
# (walked through the link interface). GCC emits the same code with or without -g, so the tests
# that link these libraries directly run the same code as before.
function(_dorvex_collect_linked target out)
  set(_seen ${${out}})
  get_target_property(_type ${target} TYPE)
  set(_libs)
  if(NOT _type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(_l ${target} LINK_LIBRARIES)
    if(_l)
      list(APPEND _libs ${_l})
    endif()
  endif()
  get_target_property(_l ${target} INTERFACE_LINK_LIBRARIES)
  if(_l)
    list(APPEND _libs ${_l})
  endif()
  foreach(_lib ${_libs})
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _lib "${_lib}")
    if(NOT TARGET ${_lib} OR _lib IN_LIST _seen)
      continue()
    endif()
    get_target_property(_imported ${_lib} IMPORTED)
    if(_imported)
      continue()
    endif()
    list(APPEND _seen ${_lib})
    _dorvex_collect_linked(${_lib} _seen)
  endforeach()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()
set(_dorvex_linked)
_dorvex_collect_linked(DorvexDll _dorvex_linked)
foreach(_t DorvexDll ${_dorvex_linked})
  get_target_property(_type ${_t} TYPE)
  if(_type MATCHES "^(STATIC|OBJECT|SHARED)_LIBRARY$")
    target_compile_options(${_t} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-g>)
  endif()
endforeach()

add_custom_command(TARGET DorvexDll POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:DorvexDll> $<TARGET_FILE_NAME:DorvexDll>.debug
  COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE_NAME:DorvexDll>
  COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:DorvexDll>.debug $<TARGET_FILE_NAME:DorvexDll>
  WORKING_DIRECTORY $<TARGET_FILE_DIR:DorvexDll>
  BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/${DORVEX_DLL_FILE_NAME}.debug
  COMMENT "Moving the debug information of ${DORVEX_DLL_FILE_NAME} into ${DORVEX_DLL_FILE_NAME}.debug"
  VERBATIM)
