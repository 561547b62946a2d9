# rozud6a against real peers in namespaces (root; skipped otherwise).
foreach(t kea cdhcpd ra scapy)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/rozud6a_${t}_test.py)
    add_test(NAME integration.rozud6a_${t}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/rozud6a_${t}_test.py)
    set_tests_properties(integration.rozud6a_${t} PROPERTIES LABELS "integration;rozud6a" TIMEOUT 300
      ENVIRONMENT "VANE_ROOT=${VANE_ROOT};VANE_SOURCE=${CMAKE_SOURCE_DIR};VANE_BUILD=${CMAKE_BINARY_DIR}")
  endif()
endforeach()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/rozud6a_chain_test.sh)
  vane_shell_test(integration.rozud6a_chain ${CMAKE_CURRENT_SOURCE_DIR}/rozud6a_chain_test.sh)
  set_tests_properties(integration.rozud6a_chain PROPERTIES LABELS "integration;rozud6a" TIMEOUT 180)
endif()
