# Run by CPack after it has installed the project into its staging tree and before it builds the RPM
# package: the manual page compressed, as rpmbuild's own post-processing (which CPack turns off) would
# have done. The licence, the notices and the SBOM stay as installed in share/doc/vantrel.

if(NOT CPACK_GENERATOR STREQUAL "RPM")
  return()
endif()

set(stage "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(manual "${stage}/share/man/man1/Vantrel.1")
if(NOT EXISTS "${manual}")
  message(FATAL_ERROR "the manual page was not installed at ${manual}")
endif()
# gzip -9n: no name or time stamp in the header, so that the bytes depend on the content alone.
execute_process(COMMAND gzip -9n "${manual}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${manual}: ${status}")
endif()
