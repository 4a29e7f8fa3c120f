# Compiles one-line sources as a source of a layer is compiled: with that layer's include
# directories and definitions only, not the project root. Each ALLOWED header must compile; each
# FORBIDDEN header must fail to, with the compiler naming it as not found (so the failure is the
# missing folder and not some other fault of the probe).
# cmake -DCOMPILER=<c++> -DSTANDARD=20 -DINCLUDES=a|b -DDEFINES=X|Y -DALLOWED=h|h
#       -DFORBIDDEN=h|h -DWORK=<dir> -P compile_in_layer.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT COMPILER OR NOT STANDARD OR NOT INCLUDES OR NOT ALLOWED OR NOT FORBIDDEN OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DCOMPILER=... -DSTANDARD=... -DINCLUDES=... -DALLOWED=... "
                      "-DFORBIDDEN=... -DWORK=... [-DDEFINES=...] -P compile_in_layer.cmake")
endif()
string(REPLACE "|" ";" INCLUDES "${INCLUDES}")
string(REPLACE "|" ";" DEFINES "${DEFINES}")
string(REPLACE "|" ";" ALLOWED "${ALLOWED}")
string(REPLACE "|" ";" FORBIDDEN "${FORBIDDEN}")

set(flags -std=c++${STANDARD} -fsyntax-only)
foreach(d ${INCLUDES})
  list(APPEND flags -I${d})
endforeach()
foreach(d ${DEFINES})
  list(APPEND flags -D${d})
endforeach()

file(MAKE_DIRECTORY ${WORK})
# out_rc, out_text: the compiler's answer for a source that includes `header`.
function(compile header out_rc out_text)
  string(MAKE_C_IDENTIFIER "${header}" name)
  set(probe ${WORK}/${name}.cpp)
  file(WRITE ${probe} "#include \"${header}\"\n")
  execute_process(COMMAND ${COMPILER} ${flags} ${probe} WORKING_DIRECTORY ${WORK}
                  OUTPUT_VARIABLE text ERROR_VARIABLE text RESULT_VARIABLE rc)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(h ${ALLOWED})
  compile(${h} rc text)
  if(NOT rc EQUAL 0)
    string(APPEND failures "\"${h}\" should compile and did not:\n${text}\n")
  endif()
endforeach()
foreach(h ${FORBIDDEN})
  compile(${h} rc text)
  string(FIND "${text}" "${h}" named)
  if(rc EQUAL 0)
    string(APPEND failures "\"${h}\" compiled: the layer sees a folder it must not\n")
  elseif(named EQUAL -1)
    string(APPEND failures "\"${h}\" failed, but not for want of the header:\n${text}\n")
  else()
    message(STATUS "refused as it should be: \"${h}\"")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
