# The back-end server pools and a URL rule's log writers, added to zv_rules (rules.cmake).
find_package(OpenSSL REQUIRED)

target_sources(zv_rules PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/server_pools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_rule_log_writers.cpp
)
target_link_libraries(zv_rules PUBLIC zv_core zv_regex OpenSSL::Crypto)
# The site's DDoS guard (site_ddos_guard.h).
target_link_libraries(zv_rules PUBLIC zv_ddos)

set(ZV_RULES_FAMILY_TESTS
  server_pools_test
)
foreach(test IN LISTS ZV_RULES_FAMILY_TESTS)
  zv_add_gtest(zv_rules_${test}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/${test}.cpp
    LIBS zv_rules)
endforeach()
