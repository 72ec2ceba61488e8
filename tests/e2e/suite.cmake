# End to end: the real program under its own Xvfb with openbox, the session's keyring and the
# dev backend on the port the build compiled in.

# The tests find the program's elements through the accessibility bus (tests/a11y-find) and
# click where they are.
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0)
add_executable(a11y-find ${CMAKE_CURRENT_LIST_DIR}/a11y_find.c)
target_link_libraries(a11y-find PRIVATE PkgConfig::ATSPI)
set_target_properties(a11y-find PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# They share the port and the session's keyring, so they run one at a time. Each runs the
# program (its web process included), Xvfb, openbox and the dev backend at once: two processors.
# (Each has its own Xvfb; no test draws on the session's display.)
corvane_node_tests(${CMAKE_CURRENT_LIST_DIR} e2e PROCESSORS 2 TIMEOUT 1200)
if(CORVANE_NODE_TESTS)
  set_tests_properties(${CORVANE_NODE_TESTS} PROPERTIES RESOURCE_LOCK "dev_backend_port;session_keyring")
endif()

# The update test's two release builds run once, as their own step before it, with the
# processors their build uses, instead of inside the test counted as one.
set(CORVANE_E2E_RELEASE_JOBS 4 CACHE STRING "Parallel jobs of the end-to-end release builds")
set(_e2e_releases ${CMAKE_BINARY_DIR}/e2e-update/releases)
add_test(NAME e2e.update.releases
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/update_releases.sh ${CMAKE_BINARY_DIR} ${CORVANE_SUPABASE_URL}
    ${_e2e_releases} ${CORVANE_E2E_RELEASE_JOBS})
set_tests_properties(e2e.update.releases PROPERTIES
  FIXTURES_SETUP e2e_update_releases PROCESSORS ${CORVANE_E2E_RELEASE_JOBS} TIMEOUT 1800
  RESOURCE_LOCK e2e_release_build LABELS e2e)
if(TEST e2e.update)
  set_tests_properties(e2e.update PROPERTIES FIXTURES_REQUIRED e2e_update_releases
    ENVIRONMENT "CORVANE_BUILD_DIR=${CMAKE_BINARY_DIR};CORVANE_E2E_RELEASES=${_e2e_releases}")
endif()
