# Read by cpack for each package it makes, after the settings of CPackConfig.cmake: what is known only
# once the binary is built.

# The RPM package's License tag names everything in the binary (Vantrel's licence first), as
# tools/make-sbom.py found it.
if(CPACK_GENERATOR STREQUAL "RPM")
  file(READ "${CPACK_VANTREL_TEXTS_DIR}/rpm-license" CPACK_RPM_PACKAGE_LICENSE)
  string(STRIP "${CPACK_RPM_PACKAGE_LICENSE}" CPACK_RPM_PACKAGE_LICENSE)
endif()

# Depends: the packages dpkg-shlibdeps finds for the binary, each asked at least in the version it was
# built against (tools/make-sbom.py), so that a station with an older library gets the newer one, as the
# SBOM states.
if(CPACK_GENERATOR STREQUAL "DEB" AND EXISTS "${CPACK_VANTREL_TEXTS_DIR}/deb-depends")
  file(READ "${CPACK_VANTREL_TEXTS_DIR}/deb-depends" CPACK_DEBIAN_PACKAGE_DEPENDS)
  string(STRIP "${CPACK_DEBIAN_PACKAGE_DEPENDS}" CPACK_DEBIAN_PACKAGE_DEPENDS)
  if(NOT CPACK_DEBIAN_PACKAGE_DEPENDS STREQUAL "")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  endif()
endif()

# dpkg-shlibdeps finds the libraries of a cross-built binary, and the packages they come from, only
# when it knows the architecture built for.
if(CPACK_GENERATOR STREQUAL "DEB")
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE machine OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT CPACK_VANTREL_DEB_ARCH STREQUAL machine)
    set(ENV{DEB_HOST_ARCH} "${CPACK_VANTREL_DEB_ARCH}")
  endif()
endif()
