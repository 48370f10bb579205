# Read by ctest (not by the configure step) before any test's properties:
# a test's time limit must follow the machine the tests run on now, and the
# build directory may have been configured on a quieter day.
#
# Sets QUORLIN_TEST_MACHINE_FACTOR, handed to every test in its environment
# so that the deadlines inside a test (test_deadline.h) use the same number,
# and QUORLIN_TEST_FACTOR, the one that stretches the ctest time limits:
# the machine's factor times the build's (QUORLIN_TEST_BUILD_DEADLINE_FACTOR,
# set by the file that includes this one).
#
# The machine's factor is QUORLIN_TEST_DEADLINE_FACTOR when set, otherwise
# the 1-minute load average per core of the machine, rounded up, doubled
# when the tests may use only one or two cores (the rule test_deadline.h
# applies when run outside ctest).
if(DEFINED ENV{QUORLIN_TEST_DEADLINE_FACTOR})
  set(QUORLIN_TEST_MACHINE_FACTOR "$ENV{QUORLIN_TEST_DEADLINE_FACTOR}")
  if(NOT QUORLIN_TEST_MACHINE_FACTOR MATCHES "^[1-9][0-9]?[0-9]?$|^1000$")
    message(FATAL_ERROR "QUORLIN_TEST_DEADLINE_FACTOR must be a whole number from 1 to 1000, not \"${QUORLIN_TEST_MACHINE_FACTOR}\"")
  endif()
else()
  # nproc counts the cores this process may use (taskset narrows them).
  execute_process(COMMAND nproc OUTPUT_VARIABLE usable OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE nproc_status)
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  file(READ /proc/loadavg loadavg)
  if(NOT nproc_status EQUAL 0 OR NOT usable MATCHES "^[1-9][0-9]*$" OR NOT cores MATCHES "^[1-9][0-9]*$"
     OR NOT loadavg MATCHES "^([0-9]+)\\.([0-9][0-9]) ")
    message(FATAL_ERROR "cannot read the number of cores (\"${usable}\", \"${cores}\") or the load average (\"${loadavg}\")")
  endif()
  # In hundredths, since ctest's arithmetic is whole numbers only.
  math(EXPR load "${CMAKE_MATCH_1} * 100 + ${CMAKE_MATCH_2}")
  math(EXPR capacity "${cores} * 100")
  set(QUORLIN_TEST_MACHINE_FACTOR 1)
  if(load GREATER capacity)
    math(EXPR QUORLIN_TEST_MACHINE_FACTOR "(${load} + ${capacity} - 1) / ${capacity}")
  endif()
  if(usable LESS_EQUAL 2)
    math(EXPR QUORLIN_TEST_MACHINE_FACTOR "${QUORLIN_TEST_MACHINE_FACTOR} * 2")
  endif()
endif()
math(EXPR QUORLIN_TEST_FACTOR "${QUORLIN_TEST_MACHINE_FACTOR} * ${QUORLIN_TEST_BUILD_DEADLINE_FACTOR}")
