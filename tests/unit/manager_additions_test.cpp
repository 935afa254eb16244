// The management interface's help for the settings page: apps' desktop entries (their names and
// icons) and the kinds of the daemon's error texts.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "manager/dbus_manager.hpp"
#include "manager/desktop_entries.hpp"
#include "temp_dir.hpp"

namespace quelmar {
namespace {

using desktop::AppEntry;
using testing::ScopedEnv;
using testing::TempDir;

// Creates any missing parent folders first, so a test can place a file in a folder that does not
// exist yet.
void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The bus name a parse should find for this text is the organization and the application joined by
// a dot, e.g. "org.example" and "Notes" give "org.example.Notes".
std::string sailjail_entry(const std::string& name, const std::string& icon,
                           const std::string& organization, const std::string& application) {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nIcon=" + icon +
           "\nExec=/usr/bin/x\n\n[X-Sailjail]\nOrganizationName=" + organization +
           "\nApplicationName=" + application + "\nPermissions=Internet\n";
}

TEST(DesktopEntries, ParseReadsNameIconAndTheSailjailBusName) {
    struct Case {
        const char* what;
        std::string text;
        std::string bus_name;
        AppEntry entry;
    };
    // In these cases only the faulty value goes missing, not the entry: a bad Name or Icon still
    // leaves the bus name "o.a". A hidden entry works the other way: a second [Desktop Entry]
    // group with Hidden=true empties the bus name but keeps the name it read.
    const std::vector<Case> cases = {
        {"a Sailjail entry",
         sailjail_entry("Notes", "harbour-notes", "org.example", "Notes"),
         "org.example.Notes",
         {"Notes", "harbour-notes"}},
        {"localized names are not the name; spaces around = and \\s",
         "[Desktop Entry]\nName[de]=Notizen\nName = My\\sNotes \nIcon=/usr/share/icons/n.png\n"
         "[X-Sailjail]\nOrganizationName = org.example\nApplicationName = Notes\n",
         "org.example.Notes",
         {"My Notes", "/usr/share/icons/n.png"}},
        {"keys of other groups do not count",
         "[Desktop Action new]\nName=New note\n[Desktop Entry]\nName=Notes\n"
         "[X-Other]\nOrganizationName=evil\n[X-Sailjail]\nOrganizationName=org.example\n"
         "ApplicationName=Notes\n",
         "org.example.Notes",
         {"Notes", ""}},
        {"no Sailjail group: no bus name", "[Desktop Entry]\nName=Plain\n", "", {"Plain", ""}},
        {"a hidden (deleted) entry names no app",
         sailjail_entry("Gone", "", "org.example", "Gone") + "[Desktop Entry]\nHidden=true\n",
         "",
         {"Gone", ""}},
        {"a control character or a newline escape makes a value missing",
         "[Desktop Entry]\nName=Bad\x1b]0;title\x07\nIcon=a\\nb\n"
         "[X-Sailjail]\nOrganizationName=o\nApplicationName=a\n",
         "o.a",
         {"", ""}},
        {"text that is not UTF-8 is missing",
         "[Desktop Entry]\nName=\xff\xfe\n[X-Sailjail]\nOrganizationName=o\nApplicationName=a\n",
         "o.a",
         {"", ""}},
        {"an overlong name is missing",
         "[Desktop Entry]\nName=" + std::string(desktop::MAX_NAME_BYTES + 1, 'x') +
             "\n[X-Sailjail]\nOrganizationName=o\nApplicationName=a\n",
         "o.a",
         {"", ""}},
    };
    // Each expectation carries the case's description, so a failure names the case that broke.
    for (const auto& c : cases) {
        auto parsed = desktop::parse(c.text);
        EXPECT_EQ(parsed.bus_name, c.bus_name) << c.what;
        EXPECT_EQ(parsed.entry, c.entry) << c.what;
    }
}

// ScopedEnv sets a variable for its scope, or unsets it when given nullptr. With both XDG
// variables unset, the folders fall back to $HOME/.local/share and then /usr/local/share and
// /usr/share, each with /applications appended.
TEST(DesktopEntries, FoldersComeFromTheXdgDirectoriesInOrder) {
    ScopedEnv home("HOME", "/home/u");
    {
        ScopedEnv data_home("XDG_DATA_HOME", nullptr);
        ScopedEnv dirs("XDG_DATA_DIRS", nullptr);
        EXPECT_EQ(
            desktop::folders_from_environment(),
            (std::vector<std::string>{"/home/u/.local/share/applications",
                                      "/usr/local/share/applications", "/usr/share/applications"}));
    }
    ScopedEnv data_home("XDG_DATA_HOME", "/data");
    // The empty entry between the two colons and the relative entry are both skipped, leaving /a
    // and /b after /data.
    ScopedEnv dirs("XDG_DATA_DIRS", "/a::relative:/b");
    EXPECT_EQ(
        desktop::folders_from_environment(),
        (std::vector<std::string>{"/data/applications", "/a/applications", "/b/applications"}));
}

TEST(DesktopEntries, FindsAppsAndReadsAgainOnlyWhenAFolderChanged) {
    TempDir dir;
    const auto first = dir.path() / "first" / "applications";
    const auto second = dir.path() / "second" / "applications";
    write(first / "notes.desktop", sailjail_entry("Notes", "notes", "org.example", "Notes"));
    write(second / "notes.desktop", sailjail_entry("Other", "", "org.example", "Notes"));
    write(second / "chat.desktop",
          sailjail_entry("Chat", "/icons/chat.png", "org.example", "Chat"));
    // Not read: too large, or not a desktop file, or not a regular file.
    write(second / "huge.desktop", sailjail_entry("Huge", "", "org.example", "Huge") +
                                       std::string(desktop::MAX_FILE_BYTES, '#'));
    write(second / "x.txt", sailjail_entry("Text", "", "org.example", "Text"));
    // A FIFO named like a desktop file must be passed over because it is not a regular file;
    // mkfifo has to succeed for that case to be tested at all.
    ASSERT_EQ(::mkfifo((second / "fifo.desktop").c_str(), 0600), 0);

    // The third folder does not exist; it is expected to add nothing rather than fail the scan.
    desktop::Entries entries({first.string(), second.string(), (dir.path() / "none").string()});
    // The first folder wins, as XDG_DATA_DIRS orders them.
    EXPECT_EQ(entries.find("org.example.Notes"), (AppEntry{"Notes", "notes"}));
    EXPECT_EQ(entries.find("org.example.Chat"), (AppEntry{"Chat", "/icons/chat.png"}));
    // The padding pushes the huge file past MAX_FILE_BYTES, so it is not read and find returns an
    // empty AppEntry, as it does for an unknown bus name.
    EXPECT_EQ(entries.find("org.example.Huge"), AppEntry{});
    EXPECT_EQ(entries.find("org.example.Text"), AppEntry{});
    EXPECT_EQ(entries.find("org.example.Missing"), AppEntry{});
    // Five lookups cost one scan: results are kept until a folder changes.
    EXPECT_EQ(entries.scans(), 1U);

    // An app installed later: its folder changed, and the next look finds it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // After the pause above, adding a file changes the second folder, which is what makes the next
    // find scan again.
    write(second / "mail.desktop", sailjail_entry("Mail", "", "org.example", "Mail"));
    EXPECT_EQ(entries.find("org.example.Mail"), (AppEntry{"Mail", ""}));
    EXPECT_EQ(entries.find("org.example.Chat").name, "Chat");
    // Both lookups after the change share a single rescan, so the count rises by one only.
    EXPECT_EQ(entries.scans(), 2U);
}

// A shared prefix does not decide the kind: "could not connect" alone is unreachable, but with a
// handshake timeout it is timeout and with a certificate failure it is tls. Empty text has an
// empty kind, and text that matches nothing is "other".
TEST(ErrorKind, EachOfTheDaemonsTextsHasItsKind) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"could not connect: resolving push.example: Host not found (authoritative)",
         "unreachable"},
        {"could not connect: Connection refused", "unreachable"},
        {"could not connect: the attempt was abandoned", "unreachable"},
        {"could not connect", "unreachable"},
        {"could not connect: no handshake within 30s", "timeout"},
        {"no answer to ping within 30s", "timeout"},
        {"no keepalive from ntfy within 180s", "timeout"},
        {"could not send hello within 30s", "timeout"},
        {"https://ntfy.example did not answer within 15s", "timeout"},
        {"could not connect: certificate verify failed (SSL routines)", "tls"},
        {"could not connect: stream truncated", "tls"},
        {"ntfy refused the login (HTTP 401)", "login"},
        {"the ntfy credentials contain invalid characters", "login"},
        {"A login is sent only over https://, or over http:// to this device (localhost)", "login"},
        {"could not connect: the server refused the WebSocket upgrade (HTTP 404)", "refused"},
        {"server rejected hello with status 401", "refused"},
        {"this does not look like an ntfy server (HTTP 404)", "refused"},
        {"https://ntfy.example did not answer like an ntfy server", "refused"},
        {"ntfy is unavailable (HTTP 503)", "server"},
        {"connection closed by server", "server"},
        {"socket error: Connection reset by peer", "network"},
        {"could not send: the server is not reading", "network"},
        {"The server address must start with https:// or http://", "address"},
        {"Unknown push service \"x\"", "address"},
        {"The Quelmar service did not answer", "service"},
        {"The Quelmar service is shutting down", "service"},
        {"something new", "other"},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(dbus_manager::error_kind(text), kind) << text;
}

// Without an AppEntry, displayName and icon are still present in the dictionary, as empty strings.
TEST(DesktopEntries, RegistrationDictionaryCarriesTheEntry) {
    RegistrationInfo info;
    info.token = "t";
    info.service = "org.example.Notes";
    auto dict = dbus_manager::to_dict(info, AppEntry{"Notes", "notes"});
    EXPECT_EQ(dict.at("displayName"), bus::Value("Notes"));
    EXPECT_EQ(dict.at("icon"), bus::Value("notes"));
    dict = dbus_manager::to_dict(info);
    EXPECT_EQ(dict.at("displayName"), bus::Value(""));
    EXPECT_EQ(dict.at("icon"), bus::Value(""));
}

}  // namespace
}  // namespace quelmar
