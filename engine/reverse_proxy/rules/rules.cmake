# zv_rules: the site settings store, its URL rule table and the URL rules, on the setting
# families both proxies share (zv_proxy_settings). The server pools and a rule's log writers
# (families.cmake) add their sources to the same library.
add_library(zv_rules STATIC
  ${CMAKE_CURRENT_LIST_DIR}/reverse_proxy_permissions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reverse_proxy_url_permissions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_rule_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_rule_table.cpp
)
zv_target_defaults(zv_rules)
target_link_libraries(zv_rules PUBLIC zv_proxy_settings zv_core zv_regex zv_vcl zv_os
  Threads::Threads)

foreach(test IN ITEMS
    reverse_proxy_permissions_test
    url_rule_settings_test
    url_rule_rewrite_test
    url_rule_users_test
    url_rule_limits_test
    url_rule_list_test
    url_rule_table_test
    url_rule_admin_test)
  zv_add_gtest(zv_rules_${test}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/${test}.cpp
    LIBS zv_rules)
endforeach()

zv_add_fuzzer(fuzz_url_rule_match
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz_url_rule_match.cpp
  LIBS zv_rules)
