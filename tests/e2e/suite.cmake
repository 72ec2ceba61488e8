# End to end: the real program under its own Xvfb with openbox, the session's keyring and the
# dev backend on the port the build compiled in (so these run one at a time).
corvane_node_tests(${CMAKE_CURRENT_LIST_DIR} e2e RESOURCE_LOCK dev_backend_port TIMEOUT 1200)
