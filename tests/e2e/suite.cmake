# End to end: the real program under its own Xvfb with openbox, the session's keyring and the
# dev backend on the port the build compiled in (so these run one at a time).
find_program(CORVANE_NODE_E2E node)
if(NOT CORVANE_NODE_E2E)
  return()
endif()
file(GLOB E2E_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.mjs)
foreach(file IN LISTS E2E_TEST_FILES)
  get_filename_component(name ${file} NAME)
  string(REGEX REPLACE "\\.test\\.mjs$" "" name ${name})
  add_test(NAME e2e.${name}
    COMMAND ${CORVANE_NODE_E2E} --test --test-reporter=spec ${file}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(e2e.${name} PROPERTIES
    ENVIRONMENT "CORVANE_BUILD_DIR=${CMAKE_BINARY_DIR}"
    LABELS e2e RESOURCE_LOCK dev_backend_port TIMEOUT 1200)
endforeach()
