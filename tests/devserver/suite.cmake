# Dev backend tests: each tests/devserver/<name>_test.cpp is a GoogleTest executable that starts
# real corvane-devserver processes on free loopback ports and talks to them over HTTP.
find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB DEVSERVER_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(src IN LISTS DEVSERVER_TESTS)
  get_filename_component(name ${src} NAME_WE)
  set(target devserver_${name})
  add_executable(${target} ${src} ${CMAKE_CURRENT_LIST_DIR}/support/harness.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support)
  target_link_libraries(${target} PRIVATE corvane_devserver_core GTest::gtest GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE DEVSERVER_EXE="$<TARGET_FILE:corvane-devserver>")
  add_dependencies(${target} corvane-devserver)
  gtest_discover_tests(${target} TEST_PREFIX "devserver." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120)
endforeach()
