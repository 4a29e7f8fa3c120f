# What a Linux 1C client sees of a built add-in .so, read with readelf and objdump -T:
#  - a 64-bit x86-64 shared object;
#  - it needs only the C library's own files (libc, libm, libpthread, libdl, the loader): the C++
#    run time, libgcc and PCRE2 are linked in;
#  - no symbol version above GLIBC_2.17, and none of the C++ run time's (GLIBCXX_, CXXABI_) or
#    libgcc's (GCC_). The clients' floor is glibc 2.28 (Astra Linux SE 1.7, for one), so
#    MAX_GLIBC=2.28 would still load there; today nothing above 2.17 is needed, and the check
#    holds the line where it is;
#  - exactly the five entry points defined and exported: GetClassNames, GetClassObject,
#    DestroyObject, SetPlatformCapabilities, GetAttachType;
#  - with STRIPPED set: no symbol table and no debug sections, and a .gnu_debuglink naming
#    <file>.debug.
# cmake -DREADELF=<readelf> -DOBJDUMP=<objdump> -DSO=<file> [-DMAX_GLIBC=2.17] [-DSTRIPPED=1]
#       -P check_elf.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT READELF OR NOT OBJDUMP OR NOT SO)
  message(FATAL_ERROR "usage: cmake -DREADELF=... -DOBJDUMP=... -DSO=... -P check_elf.cmake")
endif()
if(NOT MAX_GLIBC)
  set(MAX_GLIBC 2.17)
endif()

function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${rc}): ${err}")
  endif()
  string(REPLACE ";" "," text "${text}")  # no list separators inside a line
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(failures "")

run(header ${READELF} -h -W ${SO})
set(class "")
set(machine "")
set(type "")
foreach(line IN LISTS header)
  if(line MATCHES "^ *Class: *([^ ]+)")
    set(class "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^ *Machine: *(.+)$")
    set(machine "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^ *Type: *([A-Z]+)")
    set(type "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT class STREQUAL "ELF64" OR NOT machine MATCHES "X86-64" OR NOT type STREQUAL "DYN")
  string(APPEND failures "not a 64-bit x86-64 shared object: ${class}, ${machine}, ${type}\n")
endif()

# ---- NEEDED --------------------------------------------------------------------------------
set(system_libs libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 ld-linux-x86-64.so.2)
run(dynamic ${READELF} -d -W ${SO})
set(needed "")
foreach(line IN LISTS dynamic)
  if(line MATCHES "\\(NEEDED\\).*\\[([^]]+)\\]")
    list(APPEND needed "${CMAKE_MATCH_1}")
    if(NOT CMAKE_MATCH_1 IN_LIST system_libs)
      string(APPEND failures "needs ${CMAKE_MATCH_1}, which is not part of the C library\n")
    endif()
  endif()
endforeach()
if(NOT needed)
  string(APPEND failures "no NEEDED entries found\n")
endif()

# ---- symbol versions -------------------------------------------------------------------------
run(symbols ${OBJDUMP} -T ${SO})
set(highest 0)
foreach(line IN LISTS symbols)
  # address, flags, section, size, version, name; the version is "Base" for none
  if(NOT line MATCHES "^[0-9a-f]+ .+\t[0-9a-f]+ +\\(?([^ )]+)\\)? +([^ ]+)$")
    continue()
  endif()
  set(version "${CMAKE_MATCH_1}")
  if(version STREQUAL "Base")
    continue()
  elseif(version MATCHES "^GLIBC_([0-9]+(\\.[0-9]+)*)$")
    set(number "${CMAKE_MATCH_1}")
    if(number VERSION_GREATER MAX_GLIBC)
      string(APPEND failures "references GLIBC_${number}, above ${MAX_GLIBC}: ${line}\n")
    endif()
    if(number VERSION_GREATER highest)
      set(highest ${number})
    endif()
  else()
    string(APPEND failures "references ${version}, a version outside the C library: ${line}\n")
  endif()
endforeach()
if(highest EQUAL 0)
  string(APPEND failures "no GLIBC_ symbol versions found\n")
endif()

# ---- exports -------------------------------------------------------------------------------
# Defined dynamic symbols that another object can bind to: any binding but LOCAL.
run(dynsym ${READELF} --dyn-syms -W ${SO})
set(exports "")
foreach(line IN LISTS dynsym)
  if(line MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ ([A-Z_]+) +([A-Z_]+) +([A-Z_]+) +([A-Z0-9]+) +([^ ]+)")
    set(bind "${CMAKE_MATCH_2}")
    set(ndx "${CMAKE_MATCH_4}")
    set(name "${CMAKE_MATCH_5}")
    if(NOT ndx STREQUAL "UND" AND NOT bind STREQUAL "LOCAL")
      list(APPEND exports "${name}")
    endif()
  endif()
endforeach()
list(SORT exports)
set(expected "DestroyObject;GetAttachType;GetClassNames;GetClassObject;SetPlatformCapabilities")
if(NOT exports STREQUAL expected)
  string(APPEND failures "exports are '${exports}', expected '${expected}'\n")
endif()

# ---- stripped --------------------------------------------------------------------------------
if(STRIPPED)
  run(sections ${READELF} -S -W ${SO})
  set(kept "")
  set(link FALSE)
  foreach(line IN LISTS sections)
    if(line MATCHES "\\] (\\.debug_[a-z_]+|\\.symtab|\\.strtab|\\.gnu_debuglink) ")
      if(CMAKE_MATCH_1 STREQUAL ".gnu_debuglink")
        set(link TRUE)
      else()
        list(APPEND kept "${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
  if(kept)
    string(APPEND failures "not stripped: ${kept}\n")
  endif()
  get_filename_component(file_name "${SO}" NAME)
  if(link)
    run(debuglink ${READELF} --string-dump=.gnu_debuglink ${SO})
    if(NOT debuglink MATCHES "\\] +${file_name}\\.debug")
      string(APPEND failures ".gnu_debuglink does not name ${file_name}.debug\n")
    endif()
  else()
    string(APPEND failures "no .gnu_debuglink to ${file_name}.debug\n")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "${SO}:\n${failures}")
endif()
message(STATUS "${SO}: needs ${needed}; highest GLIBC_${highest}; exports ${exports}")
