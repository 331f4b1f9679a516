# Run by CPack last, before it builds any package: every file and folder of the staging tree gets the
# time of SOURCE_DATE_EPOCH (the last commit's, as tools/make-release.sh sets it), so that the package
# holds no time of building. Without SOURCE_DATE_EPOCH the times stay as they are.

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
if(staged)
  execute_process(COMMAND touch --no-dereference --date=@$ENV{SOURCE_DATE_EPOCH} ${staged} "${CPACK_TEMPORARY_DIRECTORY}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "touch failed: ${status}")
  endif()
endif()
