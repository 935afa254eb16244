#include "store/persist.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"

namespace quelmar::persist {
namespace {

// The last component of `path` split off, the way a path is read component by component: repeated
// and trailing separators and "." components do not count. Nothing when the path is empty, a root,
// or ends in "." or "..", i.e. when it does not name a file.
struct Split {
    std::string dir;   // everything before the name, separators included; may be empty
    std::string name;  // the last component
};

std::optional<Split> split_last(const Path& path) {
    std::string s = path.native();
    for (;;) {
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        if (s.size() >= 2 && s.compare(s.size() - 2, 2, "/.") == 0) {
            s.erase(s.size() - 1);
            continue;
        }
        break;
    }
    if (s.empty() || s == "/" || s == "." || s == "..") return std::nullopt;
    auto slash = s.rfind('/');
    std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
    if (name == "..") return std::nullopt;
    std::string dir = slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
    return Split{std::move(dir), std::move(name)};
}

// The directory holding `path` ("" for a bare file name); nothing when the path is empty or a root.
std::optional<Path> parent_of(const Path& path) {
    std::string s = path.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.empty() || s == "/") return std::nullopt;
    auto slash = s.rfind('/');
    if (slash == std::string::npos) return Path();
    std::string dir = s.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty()) dir = "/";
    return Path(dir);
}

// mkdir -p with mode 0777 (before the umask). An existing directory is fine; anything else in the
// way is an error of the mkdir that met it.
int create_dir_all(const std::string& dir) {
    if (dir.empty()) return 0;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    int err = errno;
    struct stat st {};
    if (err != ENOENT) {
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        return err;
    }
    auto parent = parent_of(Path(dir));
    if (parent && !parent->empty() && parent->native() != dir) {
        if (int e = create_dir_all(parent->native()); e != 0) return e;
    }
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    err = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return err;
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    [[nodiscard]] int get() const { return fd_; }
    void reset(int fd) {
        close();
        fd_ = fd;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The whole file; nothing when it does not exist or holds more than `limit` bytes.
Result<std::optional<std::string>> read_whole(const Path& path,
                                              std::size_t limit = std::string().max_size()) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return Error::from_errno(errno);
    }
    Fd fd(raw);
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > limit) return std::optional<std::string>{};
        out.append(buf, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(out));
}

void sync_dir(const Path& dir) {
    std::string d = dir.empty() ? std::string(".") : dir.native();
    Fd dfd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) (void)::fsync(dfd.get());
}

}  // namespace

Result<Path> data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg != '\0') return Path(xdg) / "quelmar";
    const char* home = std::getenv("HOME");
    if (home != nullptr) return Path(home) / ".local/share" / "quelmar";
    return Error("neither XDG_DATA_HOME nor HOME is set");
}

Result<Path> sibling(const Path& path, std::string_view suffix) {
    auto split = split_last(path);
    if (!split) return Error(path.native() + " has no file name");
    return Path(split->dir + split->name + std::string(suffix));
}

Result<Path> temp_path(const Path& path) {
    return sibling(path, ".tmp");
}

Result<Path> corrupt_path(const Path& path) {
    return sibling(path, ".corrupt");
}

Status write_atomically(const Path& path, const json::Json& value, DirSync dir_sync) {
    auto text = json::pretty(value);
    if (!text) return std::move(text).error().context("serializing " + path.native());
    return write_bytes_atomically(path, *text, dir_sync);
}

Status write_bytes_atomically(const Path& path, std::string_view bytes, DirSync dir_sync) {
    auto dir = parent_of(path);
    if (!dir) return Error(path.native() + " has no parent directory");
    if (int e = create_dir_all(dir->native()); e != 0) {
        return Error::from_errno(e).context("creating " + dir->native());
    }

    auto tmp = temp_path(path);
    if (!tmp) return std::move(tmp).error();

    // A leftover temporary file goes first: reopening it would keep its permission bits (and
    // follow it if it were a link), and the new file must be ours with 0600.
    if (::unlink(tmp->c_str()) != 0 && errno != ENOENT) {
        return Error::from_errno(errno).context("removing " + tmp->native());
    }
    Fd fd(::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return Error::from_errno(errno).context("creating " + tmp->native());
    // On failure the half-written file goes too, so that it holds no disk space.
    auto fail = [&](Error e) -> Status {
        fd.close();
        (void)::unlink(tmp->c_str());
        return e;
    };
    if (auto w = write_all(fd.get(), bytes); !w) {
        return fail(std::move(w).error().context("writing " + tmp->native()));
    }
    if (::fsync(fd.get()) != 0) {
        return fail(Error::from_errno(errno).context("syncing " + tmp->native()));
    }
    fd.close();

    // Replacing a file needs no sync of the directory for the file to be whole after a crash (it
    // names the old file or the new one); a new name must itself be made durable, and so must
    // the new content of a file whose write is answered at once (DirSync::Always).
    struct stat st {};
    const bool existed = ::lstat(path.c_str(), &st) == 0;
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
        return fail(Error::from_errno(errno).context("renaming " + tmp->native() + " to " +
                                                     path.native()));
    }
    // The new file is in place already; a failure here only weakens the crash guarantee, so it
    // is not reported.
    if (!existed || dir_sync == DirSync::Always) sync_dir(*dir);
    return {};
}

Status remove_durably(const Path& path) {
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return Error::from_errno(errno).context("removing " + path.native());
    }
    if (auto dir = parent_of(path)) sync_dir(*dir);
    return {};
}

Status append_lines(const Path& path, std::string_view lines) {
    // A file created here is made durable by name too (its directory synced), as a new file
    // written whole is: what it holds is relied on as soon as this returns.
    bool created = false;
    Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0 && errno == ENOENT) {
        fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                        0600));
        created = fd.get() >= 0;
    }
    if (fd.get() < 0) return Error::from_errno(errno).context("creating " + path.native());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return Error::from_errno(errno).context("writing " + path.native());
    }
    std::string text;
    if (st.st_size > 0) {
        char last = '\n';
        if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1) {
            return Error::from_errno(errno).context("writing " + path.native());
        }
        if (last != '\n') text.push_back('\n');
    }
    text.append(lines);
    auto undo = [&](Error e) -> Status {
        (void)::ftruncate(fd.get(), st.st_size);
        return e;
    };
    if (auto w = write_all(fd.get(), text); !w) {
        return undo(std::move(w).error().context("writing " + path.native()));
    }
    if (::fdatasync(fd.get()) != 0) {
        return undo(Error::from_errno(errno).context("syncing " + path.native()));
    }
    if (created) {
        if (auto dir = parent_of(path)) sync_dir(*dir);
    }
    return {};
}

Status apply(const FileChange& change) {
    for (const auto& [file, lines] : change.appends) {
        if (auto dir = parent_of(file)) {
            if (int e = create_dir_all(dir->native()); e != 0) {
                return Error::from_errno(e).context("creating " + dir->native());
            }
        }
        if (auto s = append_lines(file, lines); !s) return s;
    }
    if (auto s = change.bytes ? write_bytes_atomically(change.path, *change.bytes)
                              : remove_durably(change.path);
        !s) {
        return s;
    }
    for (const auto& file : change.old_files) (void)::unlink(file.c_str());
    return {};
}

Result<std::optional<std::string>> read_small(const Path& path, std::size_t limit) {
    auto bytes = read_whole(path, limit);
    if (!bytes) return std::move(bytes).error().context("reading " + path.native());
    return bytes;
}

Result<std::optional<json::Json>> read_json_or_recover(
    const Path& path, std::string_view what,
    const std::function<Status(const json::Json&)>& check) {
    auto bytes = read_whole(path);
    if (!bytes) return std::move(bytes).error().context("reading " + path.native());
    if (!bytes->has_value()) return std::optional<json::Json>{};

    std::optional<Error> problem;
    auto doc = json::parse(**bytes);
    if (!doc) {
        problem = std::move(doc).error();
    } else if (auto checked = check(*doc); !checked) {
        problem = std::move(checked).error();
    } else {
        return std::optional<json::Json>(std::move(*doc));
    }

    auto corrupt = corrupt_path(path);
    if (!corrupt) return std::move(corrupt).error();
    log::logger(log::PERSIST)
        ->error("{} is corrupt ({}); moving it to {} and starting empty. {}", path.native(),
                problem->to_string(), corrupt->native(), what);
    // Best effort: if the file cannot be moved aside, the next write replaces it anyway.
    (void)::rename(path.c_str(), corrupt->c_str());
    return std::optional<json::Json>{};
}

}  // namespace quelmar::persist
