# zv_mtsocket: the multi-threaded listening socket and client sockets (accept on the owner's
# thread, service on workers).
add_library(zv_mtsocket STATIC
  ${CMAKE_CURRENT_LIST_DIR}/wsocket_mts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/head_waits.cpp
)
zv_target_defaults(zv_mtsocket)
target_link_libraries(zv_mtsocket PUBLIC zv_net zv_loop)

zv_add_gtest(zv_mtsocket_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/wsocket_mts_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/head_waits_test.cpp
  LIBS zv_mtsocket)
if(TARGET zv_mtsocket_test)
  set_tests_properties(zv_mtsocket_test PROPERTIES TIMEOUT 300)
endif()
