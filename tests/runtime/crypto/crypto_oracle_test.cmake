# OpenSSL's libcrypto as the test oracle: native builds only, and never
# linked into a library.
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(OpenSSL_FOUND AND NOT CMAKE_CROSSCOMPILING)
  bt_add_gtest(NAME runtime_crypto_oracle_test SOURCES ${dir}/crypto_oracle_test.cpp
               LIBS runtime_internal OpenSSL::Crypto)
endif()
