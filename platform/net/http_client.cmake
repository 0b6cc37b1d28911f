# zv_httpcli: the asynchronous HTTP/1.1 client (THttpCli, TSslHttpCli) and its response parser.
# The parser stands alone (its unit test and fuzz target need nothing else); the client is built
# on the sockets of zv_net.
add_library(zv_httpcli_parser STATIC
  ${CMAKE_CURRENT_LIST_DIR}/http_cli_parser.cpp
)
zv_target_defaults(zv_httpcli_parser)

zv_add_gtest(zv_httpcli_parser_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/http_cli_parser_test.cpp
  LIBS zv_httpcli_parser)

zv_add_fuzzer(fuzz_http_cli_parser
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz_http_cli_parser.cpp
  LIBS zv_httpcli_parser)

add_library(zv_httpcli STATIC
  ${CMAKE_CURRENT_LIST_DIR}/http_cli.cpp
)
zv_target_defaults(zv_httpcli)
target_link_libraries(zv_httpcli PUBLIC zv_httpcli_parser zv_net OpenSSL::Crypto)

# Talks to real servers on loopback: the Python fixtures, nginx and openssl s_server.
zv_add_gtest(zv_httpcli_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/http_cli_test.cpp
  LIBS zv_httpcli)
