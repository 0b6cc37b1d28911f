# The site setting families and the back-end server pools, added to zv_rules (rules.cmake).
find_package(OpenSSL REQUIRED)

target_sources(zv_rules PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/server_pools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firewall_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/access_lists.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compression_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/country_cache_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cache_behaviour_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/general_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_rule_logs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_rule_log_writers.cpp
)
target_link_libraries(zv_rules PUBLIC zv_core zv_regex OpenSSL::Crypto)
# The site's DDoS guard (site_ddos_guard.h).
target_link_libraries(zv_rules PUBLIC zv_ddos)

set(ZV_RULES_FAMILY_TESTS
  access_lists_test
  firewall_settings_test
  compression_settings_test
  country_cache_settings_test
  server_pools_test
  general_settings_test
  url_rule_logs_test
  site_ddos_guard_test
)
foreach(test IN LISTS ZV_RULES_FAMILY_TESTS)
  zv_add_gtest(zv_rules_${test}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/${test}.cpp
    LIBS zv_rules)
endforeach()
