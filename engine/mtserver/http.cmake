# zv_mtserver: the multi-threaded HTTP server framework (server, connection request cycle,
# authentication, document/range/directory answers) and its HTTP helpers.
add_library(zv_mtserver STATIC
  ${CMAKE_CURRENT_LIST_DIR}/http_util.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_range.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_auth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_request.cpp
)
zv_target_defaults(zv_mtserver)
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(zv_mtserver PUBLIC OpenSSL::Crypto)

foreach(unit http_util http_range http_auth http_request)
  zv_add_gtest(zv_mtserver_${unit}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/${unit}_test.cpp
    LIBS zv_mtserver)
endforeach()
