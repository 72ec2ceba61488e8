# Assembles the page (index.html, main.js, styles.css) into ${CMAKE_BINARY_DIR}/web and
# compresses each file into a Brotli stream for embedding in the executable.
find_program(BROTLI_EXE brotli REQUIRED)

set(CORVANE_WEB_OUT ${CMAKE_BINARY_DIR}/web)
configure_file(${CMAKE_SOURCE_DIR}/config/settings.js.in ${CORVANE_WEB_OUT}/settings.js @ONLY)

file(STRINGS ${CMAKE_SOURCE_DIR}/web/js/ORDER _order_lines)
set(CORVANE_JS_PARTS "")
foreach(line IN LISTS _order_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  list(APPEND CORVANE_JS_PARTS ${CMAKE_SOURCE_DIR}/web/js/${line})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/js/ORDER)

# The parts travel as one argument, joined with '|' (a ';' list would be split into arguments).
string(REPLACE ";" "|" _parts_arg "${CORVANE_WEB_OUT}/settings.js;${CORVANE_JS_PARTS}")
add_custom_command(
  OUTPUT ${CORVANE_WEB_OUT}/main.js
  COMMAND ${CMAKE_COMMAND} -DOUT=${CORVANE_WEB_OUT}/main.js "-DPARTS=${_parts_arg}"
          -P ${CMAKE_SOURCE_DIR}/cmake/concat.cmake
  DEPENDS ${CORVANE_WEB_OUT}/settings.js ${CORVANE_JS_PARTS} ${CMAKE_SOURCE_DIR}/cmake/concat.cmake
  COMMENT "Assembling main.js"
  VERBATIM)

foreach(f index.html styles.css)
  add_custom_command(
    OUTPUT ${CORVANE_WEB_OUT}/${f}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/web/${f} ${CORVANE_WEB_OUT}/${f}
    DEPENDS ${CMAKE_SOURCE_DIR}/web/${f})
endforeach()

set(CORVANE_PAGE_BR "")
foreach(f index.html main.js styles.css)
  add_custom_command(
    OUTPUT ${CORVANE_WEB_OUT}/${f}.br
    COMMAND ${BROTLI_EXE} -f -q 11 -o ${CORVANE_WEB_OUT}/${f}.br ${CORVANE_WEB_OUT}/${f}
    DEPENDS ${CORVANE_WEB_OUT}/${f}
    COMMENT "Compressing ${f}")
  list(APPEND CORVANE_PAGE_BR ${CORVANE_WEB_OUT}/${f}.br)
endforeach()
add_custom_target(corvane_page DEPENDS ${CORVANE_PAGE_BR})
