#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace fdi::platform {

namespace fs = std::filesystem;

// The system's directory for temporary files, made absolute against the
// current directory when the system gives a relative one.
fs::path temp_directory();

// Creates a new directory named ".tmp" and six random letters or digits under
// `base`, owner-only, with one non-recursive create per attempt; a name that
// exists already is drawn again, at most 65,536 attempts. The error names the
// path it concerns.
Result<fs::path> create_unique_temp_dir(const fs::path& base);

// The folder of this invocation's own under `base`, where its homes and
// staging folders are made: "fdi-" and ten random letters or digits, made
// exclusively and owner-only on the first call for `base`, with its marker
// `<folder>.owner` beside it written once, naming this process (user, pid
// and start time, boot, pid namespace, host), so a later run can tell it
// was left by a process that is gone. Later calls with the same base give
// the same folder. It is recorded for clean-up as create_unique_temp_dir
// records its directories.
Result<fs::path> private_folder(const fs::path& base);

// Removes every folder private_folder made, with what is left in it, and
// its marker; one that cannot be emptied stays marked. For the end of the
// invocation.
void remove_private_folders();

// What remove_abandoned removed.
struct Abandoned {
  std::size_t removed = 0;            // homes and staging folders
  std::vector<std::uint64_t> owners;  // the ended processes that made them
};

// Removes the folders private_folder made in `base` for a process that has
// ended without removing them (killed), with their markers. Only a real
// folder owned by this process's user, beside a marker that is a small
// regular file of that user, written on this host in this boot and pid
// namespace by a process surely gone, is removed, and never across a mount.
// Anything else is never touched; where the system cannot tell, nothing is.
Abandoned remove_abandoned(const fs::path& base);

// Removes `root` and everything below it. Never follows a symbolic link: a
// link is removed, not what it points to, and never crosses into another
// mount: a folder mounted inside stays, with `root`. Goes on past entries it
// cannot remove; failures are not reported.
void remove_tree(const fs::path& root);

// Removes the directory `dir` itself, which must be empty; the error says
// why it could not be (for a tree remove_tree left, what stayed in it).
Status remove_directory(const fs::path& dir);

// Creates `dir` and any missing parents; an existing directory is no error.
Status create_directories(const fs::path& dir);

// Writes `bytes` as the whole content of `file`, creating it or emptying it.
Status write_file(const fs::path& file, std::string_view bytes);

// What write_file_checked did.
struct CheckedWrite {
  std::size_t written = 0;     // bytes that reached the file
  std::optional<Error> error;  // what failed; nothing when the file is whole
};

// The temporary name write_file_checked writes `file` under.
fs::path partial_name(const fs::path& file);

// Writes `bytes` as the whole content of `file` so that `file` is never
// empty or cut short: first into partial_name(file), created exclusively,
// checking every write and the close (some file systems report a full disk
// only there), made executable when asked, and only then renamed to `file`.
// On a failure the partial file stays for the caller to keep or remove.
CheckedWrite write_file_checked(const fs::path& file, std::string_view bytes,
                                bool executable = false);

// Reads the whole file. Anything but a regular file or a directory (a FIFO,
// a device) is refused with an InvalidInput error instead of being waited on
// or read without end.
Result<std::string> read_file(const fs::path& file);

// At most the first `limit` bytes of `file`, read as read_file reads it.
// `cut`: the file holds more than was read, `size` then being what its
// metadata says (at least one byte more); else `size` is what was read.
struct FilePrefix {
  std::string bytes;
  std::uint64_t size = 0;
  bool cut = false;
};
Result<FilePrefix> read_file_up_to(const fs::path& file, std::size_t limit);

// True when the file system returns metadata for `p`, following links; any
// error counts as not existing.
bool exists(const fs::path& p);

// The full paths of the entries of `dir`, one level deep, in the order the
// system returns them, without "." and "..", at most `most` of them. An
// error while enumerating ends the list there; a directory that cannot be
// opened gives an empty list.
std::vector<fs::path> list_directory(const fs::path& dir,
                                     std::size_t most = static_cast<std::size_t>(-1));

// The path as UTF-8 text (on POSIX its bytes unchanged).
std::string path_text(const fs::path& p);

// The path a UTF-8 text names (on POSIX its bytes unchanged): the reverse of
// path_text, for paths that come from settings.
fs::path path_from_text(std::string_view text);

// Creates `dir` with one non-recursive create and the access new directories
// normally get. True when made, false when anything already has that name,
// which is left alone. The new directory is recorded for clean-up as
// create_unique_temp_dir records its directories (an interruption or an
// abandonment removes it with its tree) until release_directory forgets it.
Result<bool> create_new_directory(const fs::path& dir);

// Forgets a directory recorded by create_unique_temp_dir or
// create_new_directory without removing it: from now on it outlives the run.
void release_directory(const fs::path& dir);

// Makes the file at `file` executable by whoever may read it (on Windows,
// where a name's ending decides that, does nothing).
Status make_executable(const fs::path& file);

// An entry that copy_tree or move_tree did not keep.
struct LeftOut {
  // Relative to the tree's root, components joined with the platform's
  // separator; empty for the root itself.
  std::string path;
  // What kind of entry it is when its kind is never kept ("a FIFO", "a
  // socket", "a character device", "a block device", ...); empty when
  // `error` says why it was not kept.
  std::string kind;
  Error error;
};

// Copies the tree at `from` (a directory, a file or a link) to `to`, which
// must not exist: directories, regular files with their contents, links as
// links with their targets unchanged, never following one, with their
// permissions and modification times. Everything kept is readable and
// writable by its owner (directories searchable too), so the copy can be
// read and removed; directories of `from` may be opened up to their owner
// for that, files never. FIFOs, sockets, devices and regular files with more
// than one link (whose other names may be anywhere) are never opened and
// never copied, and whatever cannot be read or written is left out; the copy
// goes on past all of them and returns them. Depth costs neither descriptors
// nor stack.
std::vector<LeftOut> copy_tree(const fs::path& from, const fs::path& to);

// Moves the tree at `from` to `to`, which must not exist: renamed when both
// are on one file system, else copied as copy_tree does and then removed.
// Either way what ends up at `to` holds no FIFOs, sockets, devices or names
// of files with other links (they are removed from a renamed tree) and gives its owner the access copy_tree
// gives; what was left out is returned. `from` is gone afterwards, and
// forgotten when it was recorded for clean-up.
std::vector<LeftOut> move_tree(const fs::path& from, const fs::path& to);

}  // namespace fdi::platform
