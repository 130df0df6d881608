# Fails when an object of the library other than src/frame/locks.cpp has a dynamic
# initialiser at namespace scope. The library's start-up order (the locks, then the attach
# handler; everything else is constant-initialised) is fixed in locks.cpp alone; an
# initialiser elsewhere would run at an unspecified point of it.
#   cmake -DNM=<nm> -DOBJECTS=<object|object|...> -P check-static-init.cmake
string(REPLACE "|" ";" objects "${OBJECTS}")
set(checked 0)
foreach(object IN LISTS objects)
  execute_process(COMMAND "${NM}" "${object}" OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot list the symbols of ${object}")
  endif()
  math(EXPR checked "${checked} + 1")
  if(symbols MATCHES "_GLOBAL__sub_I_" AND NOT object MATCHES "frame/locks\\.cpp\\.")
    message(SEND_ERROR "dynamic initialiser outside frame/locks.cpp: ${object}")
  endif()
endforeach()
message(STATUS "${checked} objects checked")
