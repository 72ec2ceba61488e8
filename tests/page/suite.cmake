# Page tests: the page as the build assembles it (target corvane_page), in Debian's Chromium
# driven by playwright-core (tests/page/node_modules, from `npm ci`), with a bridge double for
# the host and the dev backend for real HTTP. One ctest test per tests/page/*.test.mjs file.
find_program(CORVANE_NODE node)
if(NOT CORVANE_NODE)
  message(STATUS "page tests: node not found, not registered")
  return()
endif()

file(GLOB PAGE_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.mjs)
foreach(file IN LISTS PAGE_TEST_FILES)
  get_filename_component(name ${file} NAME)
  string(REGEX REPLACE "\\.test\\.mjs$" "" name ${name})
  add_test(NAME page.${name}
    COMMAND ${CORVANE_NODE} --test --test-reporter=spec ${file}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(page.${name} PROPERTIES
    ENVIRONMENT "CORVANE_BUILD_DIR=${CMAKE_BINARY_DIR}"
    TIMEOUT 300
    # Each suite drives a browser with a fake clock against real timers of the dev backend:
    # count it as two processors so a parallel run does not starve them.
    PROCESSORS 2
    LABELS page)
endforeach()
