// The daemon's only way of reading and writing its data files.
//
// Writes replace a file whole through a ".tmp" sibling (write, fsync, rename, and an fsync of the
// directory when the file is new, or always when asked), so a crash leaves either the old or the
// new file. Reads treat a file that does not
// parse as damaged: it is moved to a ".corrupt" sibling and the caller starts from the default,
// so one bad file never stops the daemon.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelmar/error.hpp"
#include "quelmar/json.hpp"

namespace quelmar::persist {

using Path = std::filesystem::path;

// $XDG_DATA_HOME/quelmar when XDG_DATA_HOME is set and not empty, else $HOME/.local/share/quelmar;
// fails with "neither XDG_DATA_HOME nor HOME is set".
Result<Path> data_dir();

// The path with `suffix` appended to its file name; fails with "{path} has no file name".
Result<Path> sibling(const Path& path, std::string_view suffix);
Result<Path> temp_path(const Path& path);     // ".tmp"
Result<Path> corrupt_path(const Path& path);  // ".corrupt"

// When the directory is synced after the rename, which makes the rename itself durable.
enum class DirSync {
    // Only for a new file. An overwrite that a crash undoes leaves the old file, whole: enough
    // for a file whose content nobody outside was told of before the next write (a message log,
    // the ntfy cursor), and one fsync instead of two.
    WhenNew,
    // Every time: the write is answered at once (state.json), and the answer must hold after a
    // crash.
    Always,
};

// Writes `value` pretty-printed (two spaces, no trailing newline) with mode 0600, creating the
// parent directories. Each failing step adds its context ("creating {dir}", "serializing {path}",
// "creating {tmp}", "writing {tmp}", "syncing {tmp}", "renaming {tmp} to {path}"); on failure the
// destination is untouched. A failed sync of the directory is not reported (the new file is in
// place; only its survival of a crash is weaker).
Status write_atomically(const Path& path, const json::Json& value,
                        DirSync dir_sync = DirSync::WhenNew);
// The same for bytes serialized already (by a caller that hands the writing to another thread).
Status write_bytes_atomically(const Path& path, std::string_view bytes,
                              DirSync dir_sync = DirSync::WhenNew);
// Removes the file and syncs its directory; a missing file is fine ("removing {path}").
Status remove_durably(const Path& path);

// One file replaced (or removed) together with the files it refers to, as one step that a crash
// cannot leave half done in a way that matters: the lines for the files it refers to are appended
// and synced first, then `path` is replaced or removed, and only then go the files it no longer
// refers to. After a crash `path` is whole, old or new, and everything it refers to is in place;
// what may be left over is a file (or lines) nothing refers to, which its owner removes or skips.
struct FileChange {
    Path path;
    std::optional<std::string> bytes;                   // none: remove `path`
    std::vector<std::pair<Path, std::string>> appends;  // whole lines, each ending in "\n"
    std::vector<Path> old_files;                        // removed last, missing ones are fine
};
// Fails with the context of the failing step (those of append_lines, then those of
// write_bytes_atomically or remove_durably); `path` and what it refers to are then as they were.
// Old files that cannot be removed are left over, not reported: `path` no longer refers to them.
Status apply(const FileChange& change);

// Appends `lines` to the file (created with 0600 when missing) and fdatasyncs it: the content and
// the size are durable when it returns, and so is the name of a file it created (its directory is
// synced then). Whatever a cut-short append left at the end is closed with
// a newline first, so that it spoils no line of ours. On failure the file is cut back to its
// former size ("creating {path}", "writing {path}", "syncing {path}").
Status append_lines(const Path& path, std::string_view lines);

// The whole file when it holds at most `limit` bytes; nothing when it is missing or larger.
// Another failure is "reading {path}: {cause}".
Result<std::optional<std::string>> read_small(const Path& path, std::size_t limit);

// Reads a JSON document and turns it into T with `parse`. A missing file gives `fallback` without
// a log line; another read failure is the error "reading {path}"; a document that does not parse
// is logged at error ("{path} is corrupt ({error}); moving it to {corrupt} and starting empty.
// {what}"), renamed to the ".corrupt" sibling and replaced by `fallback`.
template <class T>
Result<T> read_or_recover(const Path& path, std::string_view what, T fallback,
                          const std::function<Result<T>(const json::Json&)>& parse);

// The untyped core of read_or_recover: nothing when the file is missing or was set aside.
Result<std::optional<json::Json>> read_json_or_recover(
    const Path& path, std::string_view what,
    const std::function<Status(const json::Json&)>& check);

template <class T>
Result<T> read_or_recover(const Path& path, std::string_view what, T fallback,
                          const std::function<Result<T>(const json::Json&)>& parse) {
    std::optional<T> parsed;
    auto doc = read_json_or_recover(path, what, [&](const json::Json& j) -> Status {
        auto r = parse(j);
        if (!r) return std::move(r).error();
        parsed = std::move(*r);
        return {};
    });
    if (!doc) return std::move(doc).error();
    if (!doc->has_value() || !parsed) return fallback;
    return std::move(*parsed);
}

}  // namespace quelmar::persist
