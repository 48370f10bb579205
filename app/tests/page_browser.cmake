# The page (ui/) in headless Chromium, driven through a fake bridge. It is
# registered by a file that ctest reads after the deadline factor is known,
# so that its time limit and its waits follow the machine.
set(page_browser_file "${CMAKE_CURRENT_BINARY_DIR}/page_browser.cmake")
file(WRITE "${page_browser_file}"
  "add_test(page_browser bash \"${CMAKE_CURRENT_LIST_DIR}/browser/run-tests\")\n"
  "math(EXPR timeout \"180 * \${QUORLIN_TEST_FACTOR}\")\n"
  "set_tests_properties(page_browser PROPERTIES LABELS browser TIMEOUT \${timeout} SKIP_RETURN_CODE 77\n"
  "  ENVIRONMENT \"QUORLIN_TEST_DEADLINE_FACTOR=\${QUORLIN_TEST_MACHINE_FACTOR}\")\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${page_browser_file}")
