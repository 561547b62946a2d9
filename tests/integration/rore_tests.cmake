# The web interface through webd on the sandboxed device: pages and
# endpoints with curl, and a login in Debian's chromium.
foreach(t views browser apply_browser bus_replies)
  add_test(NAME integration.rore-base_${t} COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/rore_${t}_test.py)
  set_tests_properties(integration.rore-base_${t} PROPERTIES LABELS integration TIMEOUT 400
    ENVIRONMENT "VANE_ROOT=${VANE_ROOT};VANE_SOURCE=${CMAKE_SOURCE_DIR};VANE_BUILD=${CMAKE_BINARY_DIR}")
endforeach()
