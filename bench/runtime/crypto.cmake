# AES-CMAC and P-256 beside OpenSSL's libcrypto, the yardstick; OpenSSL is
# linked here only, never into a library.
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(OpenSSL_FOUND)
  bt_add_bench(crypto_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_bench.cpp LIBS runtime OpenSSL::Crypto)
  target_include_directories(crypto_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/runtime)
endif()
