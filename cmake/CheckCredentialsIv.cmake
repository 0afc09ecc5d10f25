# The credentials file's initialisation vector is 16 bytes: a shorter one
# would have the cipher read past it. Included at configure time; its tests
# run it as a script: cmake -DVYR_CREDENTIALS_IV=<value> -P CheckCredentialsIv.cmake
string(LENGTH "${VYR_CREDENTIALS_IV}" vyr_iv_length)
if(NOT VYR_CREDENTIALS_IV MATCHES "^[0-9A-Fa-f]*$" OR NOT vyr_iv_length EQUAL 32)
  message(FATAL_ERROR "VYR_CREDENTIALS_IV must be 32 hexadecimal digits (16 bytes), not \"${VYR_CREDENTIALS_IV}\"")
endif()
