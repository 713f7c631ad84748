# The Debian package: `cpack -G DEB` in a build directory makes
# kelvora_<version>_<arch>.deb, which installs /usr/bin/kelvora and the manual
# page kelvora(8).

# The manual page, compressed as Debian keeps them.
set(kelvora_man_source ${PROJECT_SOURCE_DIR}/man/kelvora.8)
find_program(KELVORA_GZIP gzip)
if(KELVORA_GZIP)
  set(kelvora_man_page ${CMAKE_BINARY_DIR}/man/kelvora.8.gz)
  add_custom_command(
    OUTPUT ${kelvora_man_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${KELVORA_GZIP} -9 -n -c ${kelvora_man_source} > ${kelvora_man_page}
    DEPENDS ${kelvora_man_source}
    COMMENT "Compressing the manual page")
  add_custom_target(kelvora_man ALL DEPENDS ${kelvora_man_page})
else()
  set(kelvora_man_page ${kelvora_man_source})
endif()
install(FILES ${kelvora_man_page} DESTINATION share/man/man8)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AI-powered TLP configuration automation tool")
set(CPACK_PACKAGE_DESCRIPTION
    "Kelvora configures TLP, the Linux power-management tool, with the help of a
large-language-model service (Groq, OpenRouter, Gemini, or any service speaking
the chat-completions form). It takes an inventory of the machine, asks how the
machine is used, asks the service for TLP settings (falling back to fixed rules),
shows them for approval, backs up the TLP configuration file and writes the new
one.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kelvora maintainers <maintainers@kelvora.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the binary links (libcurl, libc, libm; the C++ runtime
# is linked in) are found by dpkg-shlibdeps; without it, the same list by hand.
find_program(KELVORA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KELVORA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The certificates the HTTPS client trusts.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6 (>= 2.34), libcurl4 (>= 7.74.0), ca-certificates")
endif()
# What it manages, and what can install it when missing.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tlp")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tlp-rdw")

include(CPack)
