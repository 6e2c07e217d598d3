# Debian's hardening flags (what dpkg-buildflags gives with hardening=+all on amd64)
# in the optimised builds, so that the benchmark measures the code the package ships:
# fortified C library calls, stack protector and stack clash protection, control-flow
# protection, format-string checks, position-independent executables, and a
# read-only relocation table resolved at start-up (relro, now).
#
# _FORTIFY_SOURCE needs optimisation and is left out under the sanitizers, whose
# interceptors would no longer see the calls that the checked variants replace.

include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection
                      -Wformat -Werror=format-security)
  # A packager's own -D_FORTIFY_SOURCE (in CPPFLAGS or CXXFLAGS) is kept as given.
  if(NOT QUARN_SANITIZE AND NOT QUARN_FUZZ AND NOT "${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
    add_compile_definitions(_FORTIFY_SOURCE=2)
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
