# Runs the console host against a host text with a badly written fingerprint, which the component
# refuses before opening anything, in each language setting; checks the host's own lines and the
# component's record. Under Wine the system's language is Wine's own, so only --lang is checked
# there. -DHOST=console_host -DDLL=add-in [-DRUNNER=wine-run.sh] [-DWINDOWS=1]
cmake_minimum_required(VERSION 3.20)  # empty list elements kept
set(refused_en "login refused")
set(refused_ru "вход отклонён")
set(record_en "error: 1003 Внешняя компонента: TLS: the sha256 fingerprint is badly written")
set(record_ru "ошибка: 1003 Внешняя компонента: TLS: отпечаток sha256 записан неверно")
set(list_en "5 methods")
set(list_ru "5 методов")

# Case: name, the LANG it runs with, extra arguments, the language expected.
set(cases
  "system Russian|ru_RU.UTF-8||ru"
  "system Russian, --lang en|ru_RU.UTF-8|--lang en|en"
  "system English|C.UTF-8||en"
  "system English, --lang ru|C.UTF-8|--lang ru|ru"
  "system German|de_DE.UTF-8||en")
set(failures 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" fields "${c}")
  list(GET fields 0 name)
  list(GET fields 1 lang)
  list(GET fields 2 extra)
  list(GET fields 3 want)
  if(WINDOWS AND extra STREQUAL "")
    continue()
  endif()
  separate_arguments(extra_args UNIX_COMMAND "${extra}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env LANG=${lang} --unset=LC_ALL --unset=LC_MESSAGES
      ${RUNNER} ${HOST} --dll ${DLL} ${extra_args} "tls://127.0.0.1?sha256=12:34" 5039 onec
      not-shown 102
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  string(REPLACE "\r" "" out "${out}")
  if(want STREQUAL "ru")
    set(other en)
  else()
    set(other ru)
  endif()
  foreach(line refused record list)
    string(FIND "${out}" "${${line}_${want}}" at)
    if(at EQUAL -1)
      message("${name}: no '${${line}_${want}}' in:\n${out}${err}")
      math(EXPR failures "${failures} + 1")
    endif()
    string(FIND "${out}" "${${line}_${other}}" at)
    if(NOT at EQUAL -1)
      message("${name}: '${${line}_${other}}' in the other language:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
  if(NOT rc EQUAL 1)
    message("${name}: exit code ${rc}, a refused login gives 1")
    math(EXPR failures "${failures} + 1")
  endif()
  string(FIND "${out}" "not-shown" at)
  if(NOT at EQUAL -1)
    message("${name}: the secret was printed")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "console host language: ${failures} failures")
endif()
