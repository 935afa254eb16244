// The installed apps' desktop entries, by the D-Bus name each app has under Sailjail: the
// settings page shows a registered app by its name and icon rather than its D-Bus name.
//
// An app's entry is a `.desktop` file in an `applications/` folder of the XDG data directories
// (XDG_DATA_HOME, then each of XDG_DATA_DIRS, by default /usr/local/share and /usr/share; the
// first folder that has an entry for a name wins). Sailjail's `[X-Sailjail]` group names the
// app's D-Bus name: `OrganizationName` + "." + `ApplicationName`. From `[Desktop Entry]` come
// `Name` and `Icon` (an absolute file path or an icon name of the theme).
//
// Everything here is read only when asked and kept: the folders are read again only when one of
// them changed (its modification time; installing or removing a package adds or removes files),
// so a listing costs a few stat calls, and nothing is watched or polled. What a folder holds is
// bounded: at most 64 KiB of a file, 4096 files of a folder; a value that is not UTF-8 text
// without control characters, or longer than it may be, counts as missing.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quelmar::desktop {

struct AppEntry {
    std::string name;  // "" when the entry has none
    std::string icon;  // an absolute path or an icon name; "" when none
    bool operator==(const AppEntry&) const = default;
};

inline constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_FILES_PER_FOLDER = 4096;
inline constexpr std::size_t MAX_NAME_BYTES = 200;
inline constexpr std::size_t MAX_ICON_BYTES = 1024;

// What one desktop file says: the D-Bus name its Sailjail group gives (empty when it has none,
// or when the entry is hidden) and the entry. Reads only the two groups.
struct Parsed {
    std::string bus_name;
    AppEntry entry;
};
Parsed parse(std::string_view text);

// The `applications/` folders to read, in order, from XDG_DATA_HOME (or HOME/.local/share) and
// XDG_DATA_DIRS.
std::vector<std::string> folders_from_environment();

class Entries {
  public:
    explicit Entries(std::vector<std::string> folders) : folders_(std::move(folders)) {}

    // The entry for an app's D-Bus name, or an empty one. Reads the folders again first when one
    // of them changed since they were last read.
    AppEntry find(std::string_view bus_name);

    // How many times the folders were read (for the tests).
    [[nodiscard]] std::size_t scans() const { return scans_; }

  private:
    void refresh_if_changed();

    std::vector<std::string> folders_;
    // Each folder's modification time when it was read (seconds and nanoseconds; -1 when
    // missing).
    std::vector<std::pair<long long, long long>> stamps_;
    std::map<std::string, AppEntry, std::less<>> by_name_;
    bool read_ = false;
    std::size_t scans_ = 0;
};

}  // namespace quelmar::desktop
