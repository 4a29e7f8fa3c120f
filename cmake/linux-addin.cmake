# dorvex_linux_addin(target): the link of a Linux add-in, the shipped one and the test one alike.
# The C++ run time linked in and hidden, only the host's entry points exported (the version
# script), and nothing left unresolved but the C library's own. Built on a newer glibc than many
# 1C clients run, the stand-ins of platform/glibc_compat.c keep every symbol version at or below
# the one those clients have; on their older glibc the thread and loader calls live in libpthread
# and libdl, which are named explicitly for that.
#
# The sanitizer build links the C++ run time shared instead: it never ships (it needs the
# sanitizers' own libraries anyway), and a static C++ run time allocates its 71 KiB emergency
# exception pool at every load and never frees it at unload, which LeakSanitizer would report
# for every test that loads the add-in.
function(dorvex_linux_addin target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/glibc_compat.c)
  if(NOT DORVEX_SANITIZED)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/linux-addin.map -Wl,-z,defs
    -Wl,--wrap=pthread_once -Wl,--wrap=__pthread_key_create)
  target_link_libraries(${target} PRIVATE -Wl,--push-state,--no-as-needed -l:libpthread.so.0
    -l:libdl.so.2 -Wl,--pop-state)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
    ${PROJECT_SOURCE_DIR}/cmake/linux-addin.map)
endfunction()
