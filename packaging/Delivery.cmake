# The delivery, included by the top-level CMakeLists.txt: the install rules, the SBOM with the notices made
# from the same data, and the packages (cpack). Paths are the top level's: an included file keeps its
# CMAKE_CURRENT_SOURCE_DIR.

# `cmake --install` puts the binary in bin/, its manual page in share/man/man1/, and the licence with the
# notices of the components in the binary and its SBOM in share/doc/vantrel/. `cpack` in the build
# directory turns the same installation into a Debian package (from a build with VANTREL_LINKING=shared)
# or an RPM package (from a static one); tools/make-release.sh makes the release artifacts so.
include(GNUInstallDirs)
install(TARGETS Vantrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/Vantrel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The SBOM (tools/make-sbom.py): an SPDX document that lists the binary with its checksums, every
# component linked into it or loaded by it with the Debian binary and source package and exact version it
# came from, and every other Debian package whose files the build read, down to the libraries of the
# packaging tools. From the same data, the notices, the Debian copyright file, the RPM licence tag and the
# changelogs (tools/package_texts.py). Made again, when asked for, whenever the binary was linked again;
# tools/make-release.sh also makes them again for the commit it packages.
# Only the SBOM and the notices need Python: the binary builds without it.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  set(Python3_EXECUTABLE python3)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(vantrel_deb_arch amd64)
  set(vantrel_rpm_arch x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(vantrel_deb_arch arm64)
  set(vantrel_rpm_arch aarch64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE vantrel_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(vantrel_rpm_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(vantrel_sbom ${PROJECT_BINARY_DIR}/vantrel.spdx.json)
set(vantrel_texts ${PROJECT_BINARY_DIR}/package-texts)
# The programs that write the artifacts' bytes besides the compiler, and files they read that change what
# they write: the SBOM pins their packages, and those of the libraries they load. (Python, which writes
# the SBOM and the notices, is left out: their bytes are fixed by the scripts, and it may be a Python of
# the developer's own rather than Debian's.)
set(vantrel_build_tools)
foreach(tool cpack dpkg-shlibdeps perl file rpmbuild gzip tar git)
  string(MAKE_C_IDENTIFIER "VANTREL_TOOL_${tool}" variable)
  find_program(${variable} ${tool})
  if(${variable})
    list(APPEND vantrel_build_tools --tool ${${variable}})
  endif()
endforeach()
foreach(data_file ${CMAKE_ROOT}/Modules/CPack.cmake /usr/share/perl5/Dpkg/Shlibs.pm /usr/lib/rpm/macros
        /usr/lib/rpm/rpmrc /usr/lib/file/magic.mgc)
  list(APPEND vantrel_build_tools --data-file ${data_file})
endforeach()
add_custom_command(OUTPUT ${vantrel_sbom} ${vantrel_texts}/THIRD-PARTY-NOTICES ${vantrel_texts}/copyright ${vantrel_texts}/deb-depends
    ${vantrel_texts}/rpm-license ${vantrel_texts}/changelog.Debian ${vantrel_texts}/changelog.rpm
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/make-sbom.py
    --binary $<TARGET_FILE:Vantrel> --strip ${CMAKE_STRIP} --link-map ${PROJECT_BINARY_DIR}/Vantrel.map
    --compile-commands ${PROJECT_BINARY_DIR}/compile_commands.json
    --build-dir ${PROJECT_BINARY_DIR} --source-dir ${PROJECT_SOURCE_DIR} --version ${PROJECT_VERSION}
    --revision ${VANTREL_PACKAGE_REVISION} --linking ${vantrel_linking}
    --deb-arch ${vantrel_deb_arch} --processor ${vantrel_rpm_arch} --compiler ${CMAKE_CXX_COMPILER}
    --header boost/version.hpp --include-dir ${Boost_INCLUDE_DIRS}
    --tool ${CMAKE_COMMAND} --tool ${CMAKE_MAKE_PROGRAM} ${vantrel_build_tools}
    --maintainer ${VANTREL_PACKAGE_MAINTAINER}
    --output ${vantrel_sbom} --texts-dir ${vantrel_texts}
  DEPENDS Vantrel ${PROJECT_SOURCE_DIR}/tools/make-sbom.py ${PROJECT_SOURCE_DIR}/tools/package_texts.py
    ${PROJECT_SOURCE_DIR}/packaging/THIRD-PARTY-NOTICES.in ${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in
    ${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${PROJECT_SOURCE_DIR}/packaging/rpm/changelog
  COMMENT "Writing the SBOM vantrel.spdx.json and the notices"
  VERBATIM)
# Made on demand only (the release builds, `cmake --install` and the package checks ask for it), so that
# building the binary and its tests never waits for it.
add_custom_target(vantrel_sbom DEPENDS ${vantrel_sbom})
# An installation (cpack's too) makes them first if this tree has not.
install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" --build \"${PROJECT_BINARY_DIR}\" --target vantrel_sbom COMMAND_ERROR_IS_FATAL ANY)")
# Named after the package rather than CMAKE_INSTALL_DOCDIR (share/doc/Vantrel), so that a plain
# installation and the packages keep these in the same place.
install(FILES LICENSE ${vantrel_texts}/THIRD-PARTY-NOTICES DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vantrel)
# The SBOM is data, not documentation: outside share/doc, which an installation without documentation
# (rpm's nodocs, dpkg's path-exclude of /usr/share/doc on minimal images) leaves out.
install(FILES ${vantrel_sbom} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/vantrel)
# What tools/make-release.sh needs to name and make the artifacts.
file(WRITE ${PROJECT_BINARY_DIR}/vantrel-release.txt
     "${PROJECT_VERSION} ${VANTREL_PACKAGE_REVISION} ${vantrel_deb_arch} ${vantrel_rpm_arch} ${vantrel_linking}\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "the Vantrel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Vantrel is licensed under the Apache License 2.0; the Debian package states it, and the licences of
# what else the binary holds, in its copyright file, the RPM package in its License tag; both are made
# with the SBOM (packaging/CPackProject.cmake reads the tag when cpack runs).
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE Apache-2.0)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test-station client for the shop-floor-control SOAP service")
set(CPACK_PACKAGE_DESCRIPTION [[
A test station on a production line runs Vantrel once per unit. The station
writes the call's arguments into an INI file; Vantrel posts one SOAP 1.1 call
to the plant's shop-floor-control service over HTTP, picks the service's
answer out of the reply, writes it into an INI result file and tells the
station by its exit status whether the result file was written.]])
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME vantrel)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VANTREL_PACKAGE_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends come from dpkg-shlibdeps, that is from the libraries the binary really links, so they follow
# any change in how it is linked; nothing is listed by hand. packaging/CPackProject.cmake raises each to
# the version built against, as tools/make-sbom.py found it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Only a redirect to https needs the trusted certificates; a plain http call works without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${vantrel_deb_arch})

# The RPM package (cpack -G RPM, with rpmbuild from Debian's rpm package), for stations of the RHEL and
# SUSE families: the same files, the licence and the notices marked as licence files (kept by an
# installation without documentation), no dependencies for the static binary (rpmbuild finds those of
# another linking itself). rpmbuild's own post-processing is off (cpack has stripped the binary already,
# and a cross-built one would defeat the host's tools), and so are the build-id links. Reproducible:
# build time and file times from SOURCE_DATE_EPOCH, a fixed build host, and a payload compressed by one
# thread, whose output does not depend on the machine's cores. The static-pie binary has a dynamic
# section of its own but needs no loader, so the rtld(GNU_HASH) that rpmbuild derives from it goes.
set(CPACK_RPM_PACKAGE_NAME vantrel)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE ${VANTREL_PACKAGE_REVISION})
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${vantrel_rpm_arch})
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_SUMMARY "Test-station client for the shop-floor-control SOAP service")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
set(CPACK_RPM_SPEC_INSTALL_POST /bin/true)
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${VANTREL_PACKAGE_MAINTAINER}
%define _build_id_links none
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _binary_payload w6.xzdio
%define __requires_exclude ^rtld.GNU_HASH.$")
set(CPACK_RPM_USER_FILELIST "%license /usr/share/doc/vantrel/LICENSE" "%license /usr/share/doc/vantrel/THIRD-PARTY-NOTICES")
set(CPACK_RPM_CHANGELOG_FILE ${vantrel_texts}/changelog.rpm)
set(CPACK_RPM_PACKAGE_SUGGESTS ca-certificates)

set(CPACK_VANTREL_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(CPACK_VANTREL_TEXTS_DIR ${vantrel_texts})
set(CPACK_VANTREL_LINKING ${vantrel_linking})
set(CPACK_VANTREL_DEB_ARCH ${vantrel_deb_arch})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/CPackProject.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/DebianStaging.cmake
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/RpmStaging.cmake ${CMAKE_CURRENT_SOURCE_DIR}/packaging/ClampTimes.cmake)
include(CPack)
