/*
 * Walks a path part by part as the kernel resolves it, keeping in at the folder reached so far,
 * which never holds a link, so ".." is taken off as text. A link's target parts go in front of
 * what is left. A link owned by neither this user nor root is accepted only where its owner owns
 * what it leads to.
 */
#include "ResultFileLinks.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "ResultFileInternal.h"

namespace vantrel::result_file {

namespace {

// A part added to a folder's path.
std::string Joined(const std::string& folder, std::string_view part) {
    // ("/", "a") gives "/a", ("x", "a") gives "x/a".
    if (folder == ".") return std::string(part);
    std::string joined = folder;
    if (!joined.ends_with('/')) joined += '/';
    joined += part;
    return joined;
}

// Textual, which holds because at has no link: "a/b" gives "a", "/a" gives "/", "a" gives ".", and
// ".." gives "../..".
std::string ParentOf(const std::string& at) {
    if (at == "/") return at;
    if (at == ".") return "..";
    if (at == ".." || at.ends_with("/..")) return at + "/..";
    const std::size_t slash = at.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : at.substr(0, slash);
}

// Whether the link at path, in folder at, leads to what owner owns, or, pointing nowhere, into a
// folder owner owns.
bool OwnersOwn(ResultFileCalls& calls, const std::string& path, const std::string& at, std::string_view target,
               uid_t owner) {
    struct stat status {};
    // Flags 0 follows the link, so the owner compared is that of the final file.
    if (calls.StatusAt(AT_FDCWD, path.c_str(), &status, 0) == 0) return status.st_uid == owner;
    if (errno != ENOENT) return true;  // the open to come fails with the reason
    // For a link in "/tmp" to "x/y" this is "/tmp/x"; a bare name means the link's own folder.
    const std::string folder = target.starts_with('/')                      ? FolderOf(target)
                               : target.find('/') == std::string_view::npos ? at
                                                                            : Joined(at, FolderOf(target));
    return calls.StatusAt(AT_FDCWD, folder.c_str(), &status, 0) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == owner;
}

}  // namespace

std::expected<PathLinks, int> FollowLinks(ResultFileCalls& calls, const std::string& path) {
    PathLinks links;
    std::vector<std::string> rest;  // the parts still to follow, the next one last
    const auto push = [&rest](std::string_view text) {
        std::vector<std::string> parts;
        // Empty parts from leading or doubled slashes are dropped; reversed, the first part is
        // popped next: "a//b" pushes "b", then "a".
        for (std::size_t start = 0; start <= text.size();) {
            const std::size_t end = std::min(text.find('/', start), text.size());
            if (end > start) parts.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
        rest.insert(rest.end(), parts.rbegin(), parts.rend());
    };
    push(path);
    std::string at = path.starts_with('/') ? "/" : ".";  // followed so far, with no link in it
    const uid_t user = calls.EffectiveUser();
    for (int hops = 0; !rest.empty();) {
        const std::string part = std::move(rest.back());
        rest.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            at = ParentOf(at);
            continue;
        }
        const std::string next = Joined(at, part);
        struct stat status {};
        if (calls.StatusAt(AT_FDCWD, next.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // Only a missing last part sets resolved, where O_CREAT would make the file; other
            // failures leave it empty.
            if (errno == ENOENT && rest.empty()) links.resolved = next;
            return links;
        }
        if (!S_ISLNK(status.st_mode)) {
            at = next;
            if (rest.empty()) {
                links.resolved = next;
                links.found = true;
                links.led_to = status;
            }
            continue;
        }
        char text[PATH_MAX];
        const ssize_t length = calls.ReadLinkAt(AT_FDCWD, next.c_str(), text, sizeof text);
        // Over 40 links, as the kernel allows, or an unreadable link ends the walk with what is
        // known.
        if (++hops > 40 || length <= 0) return links;
        const std::string_view target(text, static_cast<std::size_t>(length));
        if (NamedDescriptor(target)) return links;  // the process's own descriptor
        if (status.st_uid != user && status.st_uid != 0) {
            links.judged = true;
            if (!OwnersOwn(calls, next, at, target, status.st_uid)) return std::unexpected(EACCES);
        }
        // A relative target continues from at, the link's own folder; an absolute one restarts at
        // the root.
        push(target);
        if (target.starts_with('/')) at = "/";
    }
    return links;
}

}  // namespace vantrel::result_file
