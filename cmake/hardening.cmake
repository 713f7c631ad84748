# The distribution's hardening flags, as Debian's dpkg-buildflags gives them
# with hardening=+all: fortified libc calls, stack protector and stack-clash
# protection, control-flow protection where the target has it, a position-
# independent executable, and read-only relocations bound at start. On by
# default in the build types that make what is shipped, Release and MinSizeRel
# (_FORTIFY_SOURCE needs optimization); left out under the sanitizers and in
# the fuzz build, whose own run-time checks they would hide or disturb.
option(KELVORA_HARDENING "Build Release and MinSizeRel builds with the distribution's hardening flags" ON)

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

if(KELVORA_HARDENING AND NOT KELVORA_SANITIZE AND NOT KELVORA_BUILD_FUZZ
   AND CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
  # A toolchain that already fortifies (at another level) would otherwise warn
  # of the redefinition.
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat
                      -Werror=format-security)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "KELVORA_HAS${flag}" var)
    check_cxx_compiler_flag(${flag} ${var})
    if(${var})
      add_compile_options(${flag})
    endif()
  endforeach()
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  set(KELVORA_HARDENED ON)
else()
  # The packaging warns of a package made from such a build.
  set(KELVORA_HARDENED OFF)
endif()
