# The Debian package: `cpack -G DEB` in a build directory makes
# kelvora_<version>_<arch>.deb, which installs /usr/sbin/kelvora, the manual
# page kelvora(8), the copyright file and changelog under
# /usr/share/doc/kelvora/, and the measurement's systemd service and timer,
# disabled, under /usr/lib/systemd/system. Its dependencies are read from the binary when the
# package is made (cmake/debian/depends.cmake).

# kelvora_gzip(<source> <installed name> <destination>): installs <source>
# compressed as Debian keeps manual pages and changelogs (gzip -9n: no name,
# no time stamp, so the package is reproducible); uncompressed when there is no
# gzip.
find_program(KELVORA_GZIP gzip)
add_custom_target(kelvora_compressed ALL)
function(kelvora_gzip source name destination)
  if(NOT KELVORA_GZIP)
    install(FILES ${source} DESTINATION ${destination} RENAME ${name})
    return()
  endif()
  set(output ${CMAKE_BINARY_DIR}/compressed/${destination}/${name}.gz)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/compressed/${destination}
    COMMAND ${KELVORA_GZIP} -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${name}")
  string(MAKE_C_IDENTIFIER "kelvora_gz_${destination}_${name}" target)
  add_custom_target(${target} DEPENDS ${output})
  add_dependencies(kelvora_compressed ${target})
  install(FILES ${output} DESTINATION ${destination})
endfunction()

kelvora_gzip(${PROJECT_SOURCE_DIR}/man/kelvora.8 kelvora.8 share/man/man8)
kelvora_gzip(${PROJECT_SOURCE_DIR}/cmake/debian/changelog changelog share/doc/kelvora)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION share/doc/kelvora)
# The hourly measurement, installed disabled: nothing here enables or starts
# it (see the manual page).
install(FILES ${PROJECT_SOURCE_DIR}/systemd/kelvora-measure.service ${PROJECT_SOURCE_DIR}/systemd/kelvora-measure.timer
        DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AI-powered TLP configuration automation tool")
set(CPACK_PACKAGE_DESCRIPTION
    "Kelvora configures TLP, the Linux power-management tool, with the help of a
large-language-model service (Groq, OpenRouter, Gemini, or any service speaking
the chat-completions form). It takes an inventory of the machine, asks how the
machine is used, asks the service for TLP settings (falling back to fixed
rules), shows them for approval, backs up the TLP configuration file and writes
the new one. kelvora --restore puts a backup back in place.")
# Stripped as Debian's own packages are: also without the compilers' .comment
# notes (strip keeps them).
set(CPACK_STRIP_FILES ON)
if(CMAKE_OBJCOPY)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/sbin/kelvora\")
  endif()")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kelvora maintainers <maintainers@kelvora.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Kelvora offers to install TLP itself, with the user's consent: the package
# only suggests it, so that installing Kelvora neither pulls TLP in nor starts
# it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tlp")
# Files and folders as Debian wants them (0644 and 0755), whatever the umask.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_KELVORA_OBJDUMP ${CMAKE_OBJDUMP})
set(CPACK_KELVORA_HARDENED ${KELVORA_HARDENED})
set(CPACK_KELVORA_CHANGELOG ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
set(CPACK_KELVORA_MANPAGE ${PROJECT_SOURCE_DIR}/man/kelvora.8)
set(CPACK_KELVORA_MONTHS Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
# What cpack reads before it packages: the manual page's release checked
# against the changelog's, then the dependencies read from the binary.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/cpack_depends.cmake INPUT ${PROJECT_SOURCE_DIR}/cmake/debian/depends.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack_config.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
     "include(\"${PROJECT_SOURCE_DIR}/cmake/debian/release.cmake\")\n"
     "include(\"${CMAKE_BINARY_DIR}/cpack_depends.cmake\")\n")

include(CPack)
