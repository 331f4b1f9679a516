# Run by CPack after it has installed the project into its staging tree and before it builds the package.
# Adds what Debian's policy asks of a package but a plain `cmake --install` should not do: the manual page
# and the third-party notices compressed, and the copyright file and the changelog under
# share/doc/<package>, both made with the SBOM (tools/make-sbom.py).

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(stage "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(texts "${CPACK_VANTREL_TEXTS_DIR}")
set(docdir "${stage}/share/doc/${CPACK_DEBIAN_PACKAGE_NAME}")

# A package whose version has no changelog entry would ship a changelog that contradicts it.
set(version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
file(STRINGS "${texts}/changelog.Debian" top LIMIT_COUNT 1)
if(NOT top MATCHES "^${CPACK_DEBIAN_PACKAGE_NAME} \\(${version}\\) ")
  message(FATAL_ERROR "the changelog must begin with an entry for ${CPACK_DEBIAN_PACKAGE_NAME} ${version}; "
                      "it begins: ${top}")
endif()

# gzip -9n: the best compression and no name or time stamp in the header, so that the bytes depend on
# the content alone.
function(gzip_into input output)
  execute_process(COMMAND gzip -9n -c "${input}" OUTPUT_FILE "${output}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${input}: ${status}")
  endif()
  file(CHMOD "${output}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

set(manual "${stage}/share/man/man1/Vantrel.1")
if(NOT EXISTS "${manual}")
  message(FATAL_ERROR "the manual page was not installed at ${manual}")
endif()
gzip_into("${manual}" "${manual}.gz")
file(REMOVE "${manual}")

# The copyright file states Vantrel's licence and points at Debian's own copy of its text
# (/usr/share/common-licenses/Apache-2.0), so the package leaves out the LICENSE file that a plain
# installation carries. The notices stay, compressed as the policy asks of documentation: Debian ships
# neither their attributions nor all of their licence texts.
foreach(installed LICENSE THIRD-PARTY-NOTICES)
  if(NOT EXISTS "${docdir}/${installed}")
    message(FATAL_ERROR "${installed} was not installed in ${docdir}")
  endif()
endforeach()
file(REMOVE "${docdir}/LICENSE")
gzip_into("${docdir}/THIRD-PARTY-NOTICES" "${docdir}/THIRD-PARTY-NOTICES.gz")
file(REMOVE "${docdir}/THIRD-PARTY-NOTICES")

file(COPY_FILE "${texts}/copyright" "${docdir}/copyright")
file(CHMOD "${docdir}/copyright" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The package has a Debian revision of its own, so its changelog is the Debian one.
gzip_into("${texts}/changelog.Debian" "${docdir}/changelog.Debian.gz")
