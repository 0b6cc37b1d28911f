# zv_httpcli: the asynchronous HTTP/1.1 client (THttpCli, TSslHttpCli) and its response parser.
add_library(zv_httpcli STATIC
  ${CMAKE_CURRENT_LIST_DIR}/http_cli_parser.cpp
)
zv_target_defaults(zv_httpcli)

zv_add_gtest(zv_httpcli_parser_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/http_cli_parser_test.cpp
  LIBS zv_httpcli)

zv_add_fuzzer(fuzz_http_cli_parser
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz_http_cli_parser.cpp
  LIBS zv_httpcli)
