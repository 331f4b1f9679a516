#pragma once
// The result file: the result set out as sorted INI text, stored so that a reader never sees part of it,
// by a way settled before the service is called, so that nothing a check can foresee fails after it.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "Error.h"
#include "ResultFileCalls.h"
#include "Sets.h"
#include "UniqueFd.h"

namespace vantrel {

// The whole text of the result file: "[SFC]" and one name=value line per entry, sorted, CR LF. Each
// character that some common reader takes as a line break (CR LF, CR, LF, NUL, VT, FF, FS, GS, RS, NEL,
// LS, PS) inside a name or a value is written as one blank, so that no reply text can add a line of its
// own, such as a forged verdict.
[[nodiscard]] std::string FormatResultFile(const ResultSet& results);

// How the result file is going to be stored, settled before the service is called. The path is opened by
// the kernel as an ordinary open that may create the file would be (so that its protections of shared
// sticky folders against planted links, files and FIFOs apply), and everything that could keep the
// result from being stored is tried then, so that after the call only what no check can foresee (no
// space, a quota, an I/O error, a reader that stops reading) can fail:
// - a regular file, or a path where nothing exists, is replaced whole: the text goes to a hidden temporary
//   file in the folder of the file replaced (a symbolic link is followed and stays), made like the file
//   it replaces (owner, group, permission bits, ACL, extended attributes), flushed, and renamed over it;
//   the folder is flushed after the rename. A reader sees the old file or the new one, never a part;
// - written in place instead, as the file must keep its identity or cannot be replaced: a file with more
//   than one hard link, a device, a file that is a mount point, a file in a sticky folder that belongs to
//   someone else, a file in a folder where no file may be created, and a file whose owner, group, mode or
//   attributes a new file could not be given, and an existing file in an append-only or immutable folder.
//   It is opened now; once the result is there, it is cut to the result's length and written, under a
//   lock of the open file among Vantrel runs (waited for up to kFifoWriteLimit). Should a rename fail all
//   the same, the file is written in place then, unless it has lost its last name too;
// - a FIFO is opened now without waiting, tried again until a reader comes or the deadline passes; a
//   pipe, FIFO or socket whose reader has gone is refused;
// - /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N (and links to them) name a descriptor the
//   process already has, which is written as it is: a shell's ">>" appends, a pipe gets the text, and a
//   regular file not opened for appending is cut at the end of what this run wrote.
// Room for the result (kReservedResultBytes, or the old file's size if larger) is reserved now. A link of
// a user other than this one and root leads only to what its owner owns. Each way is a type of its own,
// with what it needs alone; the prepared file holds one of them.
namespace result_way {

// A file by its folder and its name there.
struct Place {
    UniqueFd folder;
    std::string name;
};

// A file this run created through a dangling link, to be removed again unless the result takes its
// place: which file it is, so that only it goes, and its entry for the signal and terminate handlers.
struct CreatedFile {
    dev_t device = 0;
    ino_t inode = 0;
    int slot = -1;  // -1: none, or kept
};

// Replaced whole: the text goes to a hidden temporary file beside the target, renamed over it.
struct ReplaceWhole {
    Place target;             // the file replaced, or where nothing was; its folder holds the temporary file
    UniqueFd fd;              // the temporary file
    std::string temporary;    // its name in the target's folder, while it exists
    int temporary_slot = -1;  // its entry for the signal and terminate handlers
    off_t reserved = 0;       // the room it holds, which is its length until the result is there
    UniqueFd existing;        // the file replaced, written in place should the rename fail
    UniqueFd sync;            // in a folder that cannot be read: flushes the whole file system instead
    CreatedFile created;
};

// Written in place: the file opened now.
struct WriteInPlace {
    UniqueFd fd;
    // A regular file: once the result is there, cut to its length and written, under a lock among runs.
    bool regular = false;
    Place place;  // where the file was found, which a created file is removed from
    CreatedFile created;
};

// A FIFO that has a reader; left unopened by a check.
struct WriteToFifo {
    UniqueFd fd;
};

// A descriptor the process was given, written as it is and never closed here.
struct WriteToDescriptor {
    int fd = -1;
    bool cut_at_end = false;  // a regular file not opened for appending
};

using AnyWay = std::variant<ReplaceWhole, WriteInPlace, WriteToFifo, WriteToDescriptor>;

}  // namespace result_way

// Move-only. Whatever the preparation created and no commit took over is removed when the object goes.
class PreparedResultFile {
public:
    enum class Way { kReplace, kInPlace, kFifo, kDescriptor };

    PreparedResultFile(PreparedResultFile&& other) noexcept;
    PreparedResultFile& operator=(PreparedResultFile&&) = delete;
    PreparedResultFile(const PreparedResultFile&) = delete;
    PreparedResultFile& operator=(const PreparedResultFile&) = delete;
    ~PreparedResultFile();

    [[nodiscard]] Way way() const;
    // The name of the temporary file in the folder of the file it replaces, while it exists; else empty.
    const std::string& TemporaryName() const;
    // Whether the commit changes a regular file (rather than writing to a FIFO, a pipe, a terminal or
    // another device, which may wait for a reader).
    [[nodiscard]] bool ChangesRegularFile() const;

private:
    friend class ResultFilePreparation;
    friend std::expected<void, Error> CommitResultFile(PreparedResultFile& file, const ResultSet& results);
    PreparedResultFile(ResultFileCalls& calls, std::string path) : calls_(&calls), path_(std::move(path)) {}
    void Discard() noexcept;

    ResultFileCalls* calls_;
    std::string path_;  // as passed: what every message names
    // A preparation under way fills in the replacement until it settles on another way.
    result_way::AnyWay way_;
};

// Settles the way; a FIFO without a reader is tried until reader_deadline. For a check (check_only), whose
// preparation is dropped unused, no room is reserved beyond an existing file's end and a FIFO is not opened.
[[nodiscard]] std::expected<PreparedResultFile, Error> PrepareResultFile(
    const std::string& path, ResultFileCalls& calls, std::chrono::steady_clock::time_point reader_deadline,
    bool check_only = false);

// The least room reserved for the result before the call; a larger old file reserves its own size.
inline constexpr off_t kReservedResultBytes = 8192;

// The longest a write may wait after the reply: for a FIFO's reader to take the text, or for another
// run's lock on a file written in place.
inline constexpr std::chrono::seconds kFifoWriteLimit{5};

// Without a time limit, waiting for a FIFO's writer or reader, or for a reader of the log, ends after this.
inline constexpr std::chrono::seconds kUnlimitedWait{30};

// Writes the text, flushes it to the storage device and puts it in place. Once it fails, the old file is
// unchanged when it was to be replaced whole, and the temporary file is gone.
[[nodiscard]] std::expected<void, Error> CommitResultFile(PreparedResultFile& file, const ResultSet& results);

// Prepare and commit in one, as when nothing happens in between (a FIFO waits up to 30 s for its reader).
[[nodiscard]] std::expected<void, Error> WriteResultFile(const ResultSet& results, const std::string& path);
[[nodiscard]] std::expected<void, Error> WriteResultFile(const ResultSet& results, const std::string& path,
                                                         ResultFileCalls& calls);

// For the signal and terminate handlers: removes the temporary file, and a file this run created through
// a dangling link, of every preparation that no commit has taken over. Async-signal-safe.
void RemoveUncommittedFiles() noexcept;

}  // namespace vantrel
