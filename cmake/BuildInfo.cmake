# Writes the header that tells which build a binary is, for `Vantrel -v -d`: the package's version and
# revision and the way it is linked (from the configuration) and the commit of its source, found at build
# time so that a new commit needs no new configuration. The commit is VANTREL_SOURCE_COMMIT when the
# environment names one (tools/make-release.sh does), else the one `git archive` wrote into
# Vantrel/SourceCommit.txt when this source came from a release's source archive, else the checkout's own
# HEAD, else "unknown". The header is rewritten only when it would change, so that a build with nothing
# new compiles nothing again.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DRELEASE=2.0.3-1 -DLINKING=static-pie -P cmake/BuildInfo.cmake
set(commit "$ENV{VANTREL_SOURCE_COMMIT}")
if(commit STREQUAL "")
  file(READ "${SOURCE_DIR}/Vantrel/SourceCommit.txt" archived)
  string(STRIP "${archived}" archived)
  if(archived MATCHES "^[0-9a-f]+$")
    set(commit "${archived}")
  endif()
endif()
if(commit STREQUAL "")
  # Only a repository whose top is this source tree: a source archive unpacked inside another checkout
  # must not take that checkout's commit.
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --show-toplevel HEAD
    OUTPUT_VARIABLE git_out RESULT_VARIABLE git_status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(git_status EQUAL 0)
    string(REPLACE "\n" ";" git_out "${git_out}")
    list(GET git_out 0 top)
    list(GET git_out 1 head)
    file(REAL_PATH "${SOURCE_DIR}" source_real)
    file(REAL_PATH "${top}" top_real)
    if(top_real STREQUAL source_real)
      set(commit "${head}")
    endif()
  endif()
endif()
if(commit STREQUAL "")
  set(commit unknown)
endif()
if(NOT commit MATCHES "^[0-9A-Za-z]+$")
  message(FATAL_ERROR "VANTREL_SOURCE_COMMIT must be a commit's hash, not '${commit}'")
endif()

set(text "// Written by cmake/BuildInfo.cmake at build time: which build this binary is.
#pragma once

#include <string_view>

namespace vantrel {
inline constexpr std::string_view kPackageRelease = \"${RELEASE}\";
inline constexpr std::string_view kSourceCommit = \"${commit}\";
inline constexpr std::string_view kLinking = \"${LINKING}\";
}  // namespace vantrel
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
