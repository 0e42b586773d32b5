# check_fault_points.cmake: fails unless the writer's fault hook is defined in
# the test build of the key files (TESTED) and absent from the shipped store
# library (SHIPPED). Run by CTest with -DNM= -DSHIPPED= -DTESTED=.
foreach(library TESTED SHIPPED)
  execute_process(COMMAND ${NM} -C --defined-only ${${library}} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "nm failed on ${${library}}")
  endif()
  string(FIND "${symbols}" "fault::setFaultHook" at)
  if(library STREQUAL "TESTED" AND at EQUAL -1)
    message(FATAL_ERROR "the test build of the key files lacks its fault points")
  elseif(library STREQUAL "SHIPPED" AND NOT at EQUAL -1)
    message(FATAL_ERROR "the shipped store library has fault points")
  endif()
endforeach()
