/*
 * Maps an application's D-Bus name to the name and icon of its installed desktop entry.
 * Entries::find scans the .desktop files in the XDG application folders on its first call. It
 * scans again whenever a folder's modification stamp changes, and keeps the result in by_name_
 * between calls. parse reads the [Desktop Entry] and [X-Sailjail] groups and builds the bus name
 * from OrganizationName and ApplicationName. Size, length and file-count limits bound the work one
 * scan can do.
 */
#include "manager/desktop_entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "quelmar/escape.hpp"

namespace quelmar::desktop {

namespace {

// Spaces and tabs go from both ends, and a trailing \r also goes from the end, so lines ending in
// CRLF compare like LF lines.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// A string value as the desktop entry format escapes it (\s, \\; \n, \t and \r would make
// controls, which a name or an icon may not hold). Empty when it is not fit to show: not UTF-8,
// a control character in it, or longer than `limit`.
std::string value_of(std::string_view raw, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\\' && i + 1 < raw.size()) {
            char next = raw[++i];
            if (next == 's') {
                c = ' ';
            } else if (next == '\\') {
                c = '\\';
            } else {
                return {};
            }
        }
        out.push_back(c);
        // The limit counts unescaped bytes and is checked as each byte is added, so an overlong
        // value stops early.
        if (out.size() > limit) return {};
    }
    if (!is_utf8(out)) return {};
    for (std::size_t i = 0; i < out.size();) {
        const Utf8Char ch = utf8_char_at(out, i);
        // This rejects C0 controls, DEL and C1 controls (U+0080 to U+009F).
        if (ch.code < 0x20 || ch.code == 0x7f || (ch.code >= 0x80 && ch.code < 0xa0)) return {};
        i += ch.length;
    }
    return out;
}

// The file's bytes when it is a regular file of at most MAX_FILE_BYTES; nothing otherwise. Opened
// without blocking, so that a FIFO named like an entry cannot hold the daemon up.
bool read_bounded(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    // The deleter closes the descriptor on every return path below.
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The size is checked before the buffer is allocated, so an oversized file never costs memory.
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > MAX_FILE_BYTES) {
        return false;
    }
    out.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // Short reads are retried. If the file shrinks after fstat, n == 0 ends the loop, and the
    // resize keeps only the bytes actually read.
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return true;
}

std::pair<long long, long long> stamp_of(const std::string& folder) {
    struct stat st {};
    // A folder that cannot be stat'ed gets {-1, -1}. A missing folder keeps a steady stamp, and
    // its later appearance changes the stamp and forces a rescan.
    if (::stat(folder.c_str(), &st) != 0) return {-1, -1};
    return {static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec)};
}

}  // namespace

Parsed parse(std::string_view text) {
    // Lines before any group header, and lines in unknown groups, are skipped.
    enum class Group { Other, Entry, Sailjail } group = Group::Other;
    std::string organization, application;
    Parsed parsed;
    bool hidden = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        // The last line may lack a newline; npos consumes the rest of the text.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line == "[Desktop Entry]") {
                group = Group::Entry;
            } else if (line == "[X-Sailjail]") {
                group = Group::Sailjail;
            } else {
                group = Group::Other;
            }
            continue;
        }
        if (group == Group::Other) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (group == Group::Entry) {
            // When a key repeats, the later line wins. A value unfit to show is stored as empty.
            if (key == "Name") parsed.entry.name = value_of(value, MAX_NAME_BYTES);
            if (key == "Icon") parsed.entry.icon = value_of(value, MAX_ICON_BYTES);
            // Only the exact text "true" hides the entry.
            if (key == "Hidden") hidden = value == "true";
        } else {
            if (key == "OrganizationName") organization = value_of(value, MAX_NAME_BYTES);
            if (key == "ApplicationName") application = value_of(value, MAX_NAME_BYTES);
        }
    }
    // For example, OrganizationName=org.foo and ApplicationName=Bar give "org.foo.Bar". A hidden
    // entry, or one lacking either part, gets no bus name and so is never indexed.
    if (!hidden && !organization.empty() && !application.empty()) {
        parsed.bus_name = organization + "." + application;
    }
    return parsed;
}

std::vector<std::string> folders_from_environment() {
    std::vector<std::string> folders;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // XDG_DATA_HOME counts only when it is absolute. Otherwise the folder is derived from HOME.
    if (data_home && *data_home == '/') {
        folders.push_back(std::string(data_home) + "/applications");
    } else if (home && *home == '/') {
        folders.push_back(std::string(home) + "/.local/share/applications");
    }
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    // When XDG_DATA_DIRS is unset or empty, the XDG default folders are used.
    std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    while (!list.empty()) {
        const auto colon = list.find(':');
        const std::string_view dir = list.substr(0, colon);
        list.remove_prefix(colon == std::string_view::npos ? list.size() : colon + 1);
        // Relative entries are ignored, as the XDG base directory rules ask.
        if (!dir.empty() && dir.front() == '/') {
            folders.push_back(std::string(dir) + "/applications");
        }
    }
    return folders;
}

void Entries::refresh_if_changed() {
    std::vector<std::pair<long long, long long>> stamps;
    stamps.reserve(folders_.size());
    for (const auto& folder : folders_) stamps.push_back(stamp_of(folder));
    // The cached map is reused only after a first scan, and only when every folder's stamp matches
    // the previous ones.
    if (read_ && stamps == stamps_) return;

    std::map<std::string, AppEntry, std::less<>> by_name;
    std::string bytes;
    for (const auto& folder : folders_) {
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) continue;
        std::size_t files = 0;
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view file = e->d_name;
            if (file.size() < 8 || file.substr(file.size() - 8) != ".desktop") continue;
            // Only .desktop names count toward the limit. Beyond it, the rest of that folder is
            // skipped.
            if (++files > MAX_FILES_PER_FOLDER) break;
            if (!read_bounded(folder + "/" + std::string(file), bytes)) continue;
            Parsed parsed = parse(bytes);
            // An earlier folder's entry wins, as XDG_DATA_DIRS orders them.
            if (!parsed.bus_name.empty()) by_name.emplace(parsed.bus_name, parsed.entry);
        }
        ::closedir(dir);
    }
    // The new map replaces the old one as a whole. scans_ counts the scans performed.
    by_name_ = std::move(by_name);
    stamps_ = std::move(stamps);
    read_ = true;
    ++scans_;
}

AppEntry Entries::find(std::string_view bus_name) {
    refresh_if_changed();
    auto it = by_name_.find(bus_name);
    // An unknown bus name yields an empty AppEntry.
    return it == by_name_.end() ? AppEntry{} : it->second;
}

}  // namespace quelmar::desktop
