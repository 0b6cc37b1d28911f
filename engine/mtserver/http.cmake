# zv_mtserver: the multi-threaded HTTP server framework (server, connection request cycle,
# authentication, document/range/directory answers) and its HTTP helpers, on the
# multi-threaded sockets of zv_mtsocket (sockets.cmake).
find_package(OpenSSL 3 REQUIRED)

add_library(zv_mtserver STATIC
  ${CMAKE_CURRENT_LIST_DIR}/http_util.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_range.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_auth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_syntax.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_request_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listening_ports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/object_pools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listener_reports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listener_thread.cpp
)
zv_target_defaults(zv_mtserver)
target_link_libraries(zv_mtserver PUBLIC zv_mtsocket zv_core OpenSSL::Crypto)

foreach(unit http_util http_stream http_range http_auth http_request http_syntax)
  zv_add_gtest(zv_mtserver_${unit}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/${unit}_test.cpp
    LIBS zv_mtserver)
endforeach()

# The listeners' pools (connection objects, outgoing clients, workers), without threads.
zv_add_gtest(zv_mtserver_pools_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/object_pools_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/worker_pool_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/listener_reports_test.cpp
  LIBS zv_mtserver)

# The listener thread's and its workers' scheduling.
zv_add_gtest(zv_mtserver_listener_thread_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/listener_thread_test.cpp
  LIBS zv_mtserver)

zv_add_gtest(zv_mtserver_http_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/http_server_test.cpp
  LIBS zv_mtserver)
if(TARGET zv_mtserver_http_server_test)
  set_tests_properties(zv_mtserver_http_server_test PROPERTIES TIMEOUT 300)
endif()

zv_add_fuzzer(fuzz_http_request
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz_http_request.cpp
  LIBS zv_mtserver)
