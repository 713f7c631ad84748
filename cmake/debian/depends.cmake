# Read by cpack (CPACK_PROJECT_CONFIG_FILE, made from this file by
# file(GENERATE), which fills in the binary's path): the Debian package's
# Depends, taken from the binary as built. Each shared library it needs names
# its package; libc6 at the highest GLIBC symbol version the binary uses.
# libcurl exports no symbol for the options the client sets, so its least
# version is the one of the newest option used: CURLOPT_PROTOCOLS_STR, 7.85.0.
# A library the table below does not know fails the packaging.
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST): cpack reads this file with no policies set
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

if(NOT CPACK_KELVORA_HARDENED)
  message(WARNING "packaging: this build is not hardened (cmake/hardening.cmake); make packages from a Release build")
endif()

set(kelvora_binary "$<TARGET_FILE:kelvora>")
set(kelvora_curl_version "7.85.0")

if(NOT CPACK_KELVORA_OBJDUMP)
  message(FATAL_ERROR "packaging: objdump (binutils) is needed to read the binary's dependencies")
endif()
execute_process(COMMAND "${CPACK_KELVORA_OBJDUMP}" -p -T "${kelvora_binary}"
                OUTPUT_VARIABLE kelvora_dump RESULT_VARIABLE kelvora_status ERROR_VARIABLE kelvora_error)
if(NOT kelvora_status EQUAL 0)
  message(FATAL_ERROR "packaging: objdump of ${kelvora_binary} failed: ${kelvora_error}")
endif()

set(kelvora_glibc "")
string(REGEX MATCHALL "GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?" kelvora_versions "${kelvora_dump}")
foreach(v ${kelvora_versions})
  string(SUBSTRING "${v}" 6 -1 v)
  if(v VERSION_GREATER kelvora_glibc)
    set(kelvora_glibc "${v}")
  endif()
endforeach()

set(kelvora_depends "")
string(REGEX MATCHALL "NEEDED +[^ \n]+" kelvora_needed "${kelvora_dump}")
foreach(entry ${kelvora_needed})
  string(REGEX REPLACE "^NEEDED +" "" lib "${entry}")
  if(lib MATCHES "^(libc|libm|libpthread|libdl|librt)\\.so\\.6$" OR lib MATCHES "^ld-linux.*\\.so\\.[0-9]+$")
    set(dep "libc6 (>= ${kelvora_glibc})")
  elseif(lib STREQUAL "libcurl.so.4")
    set(dep "libcurl4 (>= ${kelvora_curl_version})")
  elseif(lib STREQUAL "libcurl-gnutls.so.4")
    set(dep "libcurl3-gnutls (>= ${kelvora_curl_version})")
  else()
    message(FATAL_ERROR "packaging: the binary needs ${lib}, which no package of cmake/debian/depends.cmake provides")
  endif()
  if(NOT dep IN_LIST kelvora_depends)
    list(APPEND kelvora_depends "${dep}")
  endif()
endforeach()
if(kelvora_glibc STREQUAL "" OR NOT "libc6 (>= ${kelvora_glibc})" IN_LIST kelvora_depends)
  message(FATAL_ERROR "packaging: no libc dependency found in the binary ${kelvora_binary}")
endif()

# The certificates the HTTPS client trusts.
list(APPEND kelvora_depends "ca-certificates")
list(JOIN kelvora_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
message(STATUS "packaging: Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
