# runtime_crypto_bench measures AES-CMAC and P-256 beside OpenSSL's libcrypto,
# the yardstick; OpenSSL is linked here only, never into a library.
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(TARGET runtime_crypto_bench)
  if(OpenSSL_FOUND)
    target_link_libraries(runtime_crypto_bench PRIVATE OpenSSL::Crypto)
    target_include_directories(runtime_crypto_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/runtime/crypto)
  else()
    set_target_properties(runtime_crypto_bench PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endif()
