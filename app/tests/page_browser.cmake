# The page (ui/) in headless Chromium, driven through a fake bridge.
add_test(NAME page_browser
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/browser/run-tests)
set_tests_properties(page_browser PROPERTIES
  LABELS "browser"
  TIMEOUT 180
  SKIP_RETURN_CODE 77)
