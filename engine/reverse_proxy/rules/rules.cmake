# zv_rules: the site settings store, its URL rule table and the URL rules. The setting families
# and server pools (families.cmake) add their sources to the same library.
add_library(zv_rules STATIC
  ${CMAKE_CURRENT_LIST_DIR}/site_settings_base.cpp
)
zv_target_defaults(zv_rules)
target_link_libraries(zv_rules PUBLIC Threads::Threads)

zv_add_gtest(zv_rules_site_settings_base_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/site_settings_base_test.cpp
  LIBS zv_rules)
