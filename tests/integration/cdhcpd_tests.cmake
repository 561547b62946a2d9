# cdhcpd against real peers in namespaces (root; skipped otherwise).
foreach(t ra relay changes cli scale)
  add_test(NAME integration.cdhcpd_${t}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/cdhcpd_${t}_test.py)
  set_tests_properties(integration.cdhcpd_${t} PROPERTIES LABELS integration TIMEOUT 180
    ENVIRONMENT "VANE_ROOT=${VANE_ROOT};VANE_SOURCE=${CMAKE_SOURCE_DIR};VANE_BUILD=${CMAKE_BINARY_DIR}")
endforeach()
