# zv_net: asynchronous sockets (TWSocket), TLS (TSslContext) and the resolver pool.
find_package(OpenSSL 3 REQUIRED)

add_library(zv_net STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/winsock_errors.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ssl_context.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dns_resolver.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wsocket.cpp
)
zv_target_defaults(zv_net)
target_link_libraries(zv_net PUBLIC zv_loop OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

zv_add_gtest(zv_net_sockets_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/wsocket_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ssl_context_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/winsock_errors_test.cpp
  LIBS zv_net
)
