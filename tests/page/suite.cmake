# Page tests: the page as the build assembles it (target corvane_page), in Debian's Chromium
# driven by playwright-core (tests/page/node_modules, from `npm ci`), with a bridge double for
# the host and the dev backend for real HTTP. One ctest test per tests/page/*.test.mjs file.
# Each suite drives a browser with a fake clock against real timers of the dev backend: it
# counts as two processors so that a parallel run does not starve them. The time limit only
# bounds a failure: on a machine shared with other builds a whole file may take minutes.
corvane_node_tests(${CMAKE_CURRENT_LIST_DIR} page TIMEOUT 600 PROCESSORS 2)
# The resume suite loads the page again some fifty times (a crash at every point of a resume's
# saves, chains of crashes): on a busy machine it needs more than the others.
if(TEST page.resume)
  set_tests_properties(page.resume PROPERTIES TIMEOUT 1200)
endif()
