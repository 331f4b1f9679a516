#pragma once
// Where the result file's path leads, its symbolic links judged one by one before it is opened.

#include <sys/stat.h>

#include <expected>
#include <string>

#include "ResultFileCalls.h"

namespace vantrel::result_file {

// Where a path leads, as far as its links could be followed.
struct PathLinks {
    std::string resolved;  // where the path leads, its links followed; empty where unknown
    bool judged = false;   // a link of another user was followed
    // Not a std::optional: clang-tidy's check of optional access cannot follow one set in a loop.
    bool found = false;  // led_to is what the path led to
    struct stat led_to {};
};

// Follows the path's symbolic links one by one, as the kernel will, without /proc. A link whose owner is
// neither this user nor root may lead only to what its owner owns (a dangling one only into a folder its
// owner owns): the owner of a folder can otherwise point this run at any file it may write. Fails with
// EACCES then. Where a step cannot be looked at, the open to come gives the reason.
[[nodiscard]] std::expected<PathLinks, int> FollowLinks(ResultFileCalls& calls, const std::string& path);

}  // namespace vantrel::result_file
