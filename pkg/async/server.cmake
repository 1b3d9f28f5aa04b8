dpx_library(NAME async_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/server.cpp
            DEPS dpx_async dpx_kdhttp dpx_logging dpx_errors PkgConfig::HTTPLIB)
dpx_test(NAME async_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
         DEPS dpx_async_server dpx_kdhttp CURL::libcurl LABELS unit TIMEOUT 120)
dpx_fuzz(NAME server_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_fuzz.cpp
         DEPS dpx_async_server dpx_kdhttp)
