"""What a phone installs. The RPM package, built from rpm/quelmard.spec by scripts/build-rpm
(rpmbuild on this machine, as the Sailfish SDK does on its targets), must carry the daemon, its
command-line client with its bash completion and manual pages, its systemd user unit, its D-Bus
activation files, the Sailjail permission and the licence, with the unit and the activation
files naming the installed binary, and scriptlets that never fail the transaction. `cmake
--install` under any prefix installs files that name the binary under that prefix; the user
unit can be enabled, disabled and masked as systemd users expect."""

import io
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from conftest import REPO, quelmard_path  # noqa: E402

pytestmark = [
    # The package is only worth building once the daemon builds at all.
    pytest.mark.skipif(not quelmard_path().exists(),
                       reason=f"quelmard is not built ({quelmard_path()})"),
    pytest.mark.skipif(shutil.which("rpmbuild") is None,
                       reason="rpmbuild is not installed (scripts/deps --test installs rpm)"),
]

BINARY = "/usr/bin/quelmard"
CTL = "/usr/bin/quelmarctl"
COMPLETION = "/usr/share/bash-completion/completions/quelmarctl"
UNIT = "/usr/lib/systemd/user/quelmard.service"
AT_LOGIN = "/etc/systemd/user/user-session.target.wants/quelmard.service"
PERMISSION = "/etc/sailjail/permissions/UnifiedPush.permission"
MANUALS = ("/usr/share/man/man8/quelmard.8", "/usr/share/man/man1/quelmarctl.1")
GUIDES = ("/usr/share/doc/quelmard/apps.md", "/usr/share/doc/quelmard/manager.md")
ACTIVATION = "/usr/share/dbus-1/services/org.unifiedpush.Distributor.Quelmar.service"
MANAGER_ACTIVATION = "/usr/share/dbus-1/services/org.quelmar.Manager.service"
# The settings page (subpackage quelmard-settings).
SETTINGS_ENTRY = "/usr/share/jolla-settings/entries/quelmar.json"
SETTINGS_PAGES = "/usr/share/jolla-settings/pages/quelmar"
SETTINGS_CATALOG = "/usr/share/translations/settings-quelmar_eng_en.qm"
SETTINGS_FILES = ("main.qml", "AppsPage.qml", "AppPage.qml", "PayloadPage.qml", "ProviderPage.qml",
                  "Manager.qml", "ActivityChart.qml", "ServiceProblem.qml", "SelfTest.qml",
                  "format.js")
# rpm's %license directory: quelmard on the phone, quelmard-0.4.1 with Debian's rpm.
LICENCES = ("/usr/share/licenses/quelmard/LICENSE", "/usr/share/licenses/quelmard-0.4.1/LICENSE")


@pytest.fixture(scope="module")
def package():
    done = subprocess.run([str(REPO / "scripts" / "build-rpm")], cwd=REPO, capture_output=True,
                          text=True, timeout=3000)
    assert done.returncode == 0, done.stdout + done.stderr
    path = pathlib.Path(done.stdout.strip().splitlines()[-1])
    assert path.exists()
    return path


def rpm_query(package, *args):
    return subprocess.run(["rpm", "-qp", *args, str(package)], check=True, capture_output=True,
                          text=True).stdout


def test_package_header(package):
    assert rpm_query(package, "--queryformat", "%{NAME} %{VERSION} %{LICENSE}") == \
        "quelmard 0.4.1 GPL-3.0-or-later"


def test_package_files(package):
    files = set(rpm_query(package, "-l").split())
    assert {BINARY, CTL, COMPLETION, UNIT, AT_LOGIN, ACTIVATION, MANAGER_ACTIVATION,
            PERMISSION, *GUIDES} <= files, files
    # The guides' directory is the package's own, so that removing the package removes it.
    assert "/usr/share/doc/quelmard" in files, files
    # The SDK's rpm compresses manual pages.
    for page in MANUALS:
        assert page in files or page + ".gz" in files, files
    # The autostart link is the package's, but %post makes it: an upgrade must not bring back a
    # link that an administrator removed with `systemctl --global disable`.
    ghosts = set(rpm_query(package, "--queryformat", "[%{FILENAMES} %{FILEFLAGS:fflags}\n]")
                 .splitlines())
    assert f"{AT_LOGIN} g" in ghosts, ghosts
    assert files & set(LICENCES), files
    # Only what the package means to install: no headers, static libraries or test programs.
    assert not [f for f in files if f.endswith((".a", ".h", ".hpp")) or "test" in f], files


def test_settings_subpackage(package):
    """quelmard-settings: noarch, needs the Settings app, Silica, Nemo.DBus and the daemon, and
    carries the entry (naming the installed main page), the pages and the English catalog."""
    found = list(package.parents[1].glob("noarch/quelmard-settings-0.4.1-*.noarch.rpm"))
    assert len(found) == 1, list(package.parents[1].rglob("*.rpm"))
    settings = found[0]
    assert rpm_query(settings, "--queryformat", "%{NAME} %{ARCH}") == "quelmard-settings noarch"
    requires = rpm_query(settings, "--requires")
    for needed in ("jolla-settings", "sailfishsilica-qt5", "nemo-qml-plugin-dbus-qt5",
                   "quelmard = 0.4.1-1"):
        assert needed in requires, requires
    files = set(rpm_query(settings, "-l").split())
    assert {SETTINGS_ENTRY, SETTINGS_CATALOG,
            *(f"{SETTINGS_PAGES}/{f}" for f in SETTINGS_FILES)} <= files, files
    # The daemon's package carries none of it.
    assert not [f for f in rpm_query(package, "-l").split() if "jolla-settings" in f]
    archive = subprocess.run(["rpm2archive", "-"], stdin=open(settings, "rb"),
                             capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        entry = json.loads(tar.extractfile("." + SETTINGS_ENTRY).read())
        assert tar.extractfile("." + SETTINGS_CATALOG).read(16)  # compiled, not empty
    page = entry["entries"][0]
    assert entry["translation_catalog"] == "settings-quelmar"
    assert page["path"] == "system_settings/connectivity/quelmar"
    assert page["params"]["source"] == f"{SETTINGS_PAGES}/main.qml"
    # The catalog's source, for translators, in a package of its own.
    sources = list(package.parents[1].glob("noarch/quelmard-settings-ts-devel-0.4.1-*.noarch.rpm"))
    assert len(sources) == 1, list(package.parents[1].rglob("*.rpm"))
    assert "/usr/share/translations/source/settings-quelmar.ts" in \
        rpm_query(sources[0], "-l").split()


def test_installed_contents(package):
    archive = subprocess.run(["rpm2archive", "-"], stdin=open(package, "rb"),
                             capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        members = {m.name.lstrip("."): m for m in tar.getmembers()}

        def text(path):
            return tar.extractfile(members[path]).read().decode()

        for program in (BINARY, CTL):
            assert tar.extractfile(members[program]).read(4) == b"\x7fELF"
            assert members[program].mode & 0o111
        assert "complete -F _quelmarctl quelmarctl" in text(COMPLETION)

        unit = text(UNIT).splitlines()
        for line in ("Type=dbus", "BusName=org.unifiedpush.Distributor.Quelmar",
                     "ExecStart=/usr/bin/quelmard", "Restart=on-failure",
                     "NoNewPrivileges=yes", "Documentation=man:quelmard(8) man:quelmarctl(1)"):
            assert line in unit
        assert AT_LOGIN not in members  # a %ghost: made by %post, see below
        assert_permission(text(PERMISSION))

        # The settings application starts the daemon through the management name.
        for path, name in ((ACTIVATION, "org.unifiedpush.Distributor.Quelmar"),
                           (MANAGER_ACTIVATION, "org.quelmar.Manager")):
            service = text(path).splitlines()
            for line in ("[D-BUS Service]", f"Name={name}", "Exec=/usr/bin/quelmard",
                         "SystemdService=quelmard.service"):
                assert line in service, path

        licence = text(next(path for path in LICENCES if path in members))
        assert "GNU GENERAL PUBLIC LICENSE" in licence
        assert "Version 3, 29 June 2007" in licence


def scriptlet(scripts, name):
    """The body of one scriptlet in `rpm -q --scripts` output."""
    match = re.search(rf"^{name} scriptlet \(using /bin/sh\):\n(.*?)(?=^\w+ scriptlet|\Z)", scripts,
                      re.S | re.M)
    assert match, scripts
    return match.group(1)


def test_scriptlets_reach_the_user_managers_and_never_fail(package):
    scripts = rpm_query(package, "--scripts")
    post, preun, postun = (scriptlet(scripts, name) for name in ("postinstall", "preuninstall",
                                                                  "postuninstall"))
    # Enabled by default, once: on the first installation, not on every upgrade.
    assert re.search(r'if \[ "\$1" -eq 1 \]; then\s+#[^\n]*\n[^\n]*\n\s*'
                     r"systemctl --global enable quelmard.service", post), post
    # An upgrade restarts the daemons that run, through Sailfish's systemctl-user.
    assert re.search(r'if \[ "\$1" -ge 2 \]; then\s+#[^\n]*\n\s*'
                     r"systemctl-user try-restart quelmard.service", post), post
    # Removal stops them and takes the autostart link away.
    assert re.search(r"systemctl-user stop quelmard.service", preun), preun
    assert "systemctl --global disable quelmard.service" in preun
    assert "daemon-reload" in postun
    for body in (post, preun, postun):
        # Every command may fail without failing the transaction, and each scriptlet ends well.
        for line in body.splitlines():
            if re.match(r"\s*systemctl", line):
                assert line.rstrip().endswith("|| :"), line
        assert body.rstrip().endswith("exit 0"), body
        # Where systemctl-user is missing (a build root), the scriptlets skip it.
        assert "systemctl-user" not in body or "command -v systemctl-user" in body


def test_scriptlets_run_in_an_empty_root(package, tmp_path):
    """With no systemctl-user and a systemctl that fails, every scriptlet still succeeds."""
    scripts = rpm_query(package, "--scripts")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "systemctl").write_text("#!/bin/sh\nexit 1\n")
    (bin_dir / "systemctl").chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:/usr/bin:/bin")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    for name, args in (("postinstall", ["1"]), ("postinstall", ["2"]), ("preuninstall", ["0"]),
                       ("postuninstall", ["0"]), ("preuninstall", ["1"])):
        body = scriptlet(scripts, name)
        done = subprocess.run(["/bin/sh", "-c", body, name, *args], env=env, capture_output=True,
                              text=True)
        assert done.returncode == 0, (name, args, done.stderr)


def test_recipe_builds_with_the_sdk_flags_and_says_where_it_comes_from():
    recipe = (REPO / "rpm" / "quelmard.spec").read_text()
    # %cmake carries the SDK's compiler flags, so its debuginfo step can strip the binaries.
    assert re.search(r"^%cmake \.\.", recipe, re.M), recipe
    assert "unifiedpush.org" not in recipe  # the URL is the project's own
    assert re.search(r"^%changelog\n\* \w{3} \w{3} \d\d \d{4} .+ - 0\.4\.1-1$", recipe, re.M)
    cmake = (REPO / "CMakeLists.txt").read_text()
    assert re.search(r"find_package\(Boost 1\.81 REQUIRED\)", cmake), "Boost 1.81 or newer"


# ---- the permission ------------------------------------------------------------------------------

# Directives that Sailjail's firejail profiles use for the session bus.
BUS_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_-]*(\.[A-Za-z_][A-Za-z0-9_-]*)+(\.\*)?$")


def assert_permission(text):
    """A Sailjail permission: firejail directives and `# x-sailjail-*` metadata comments. It
    lets an application talk to the distributor's name and nothing of the management name."""
    metadata, directives = {}, []
    for line in text.splitlines():
        line = line.strip()
        if not line:
            continue
        if line.startswith("#"):
            meta = re.match(r"#\s*(x-sailjail-[a-z-]+)\s*=\s*(.*)$", line)
            if meta:
                metadata[meta.group(1)] = meta.group(2)
            continue
        directives.append(line.split())
    assert metadata.get("x-sailjail-description"), metadata
    assert metadata.get("x-sailjail-long-description"), metadata
    for words in directives:
        assert len(words) == 2 and words[0] in ("dbus-user.talk", "dbus-user.own",
                                                 "dbus-user.call", "dbus-user.broadcast"), words
        assert BUS_NAME.match(words[1].split("=", 1)[0]), words
    assert directives == [["dbus-user.talk", "org.unifiedpush.Distributor.Quelmar"]]
    assert "org.quelmar.Manager" not in "\n".join(" ".join(w) for w in directives)


def test_permission_parses_as_sailjail_reads_it():
    assert_permission((REPO / "packaging" / "UnifiedPush.permission").read_text())


# ---- cmake --install -------------------------------------------------------------------------------

def install(tmp_path, prefix):
    root = tmp_path / "root"
    done = subprocess.run(["cmake", "--install", str(quelmard_path().parent), "--prefix", prefix],
                          env=dict(os.environ, DESTDIR=str(root)), capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return root


@pytest.mark.parametrize("prefix, etc", [("/opt/quelmar", "/opt/quelmar/etc"), ("/usr", "/etc")])
def test_installed_files_name_the_installed_binary(tmp_path, prefix, etc):
    root = install(tmp_path, prefix)
    installed = sorted("/" + str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())
    assert installed == sorted([
        f"{prefix}/bin/quelmard", f"{prefix}/bin/quelmarctl",
        f"{prefix}/share/bash-completion/completions/quelmarctl",
        f"{prefix}/share/man/man8/quelmard.8", f"{prefix}/share/man/man1/quelmarctl.1",
        f"{prefix}/share/doc/quelmard/apps.md", f"{prefix}/share/doc/quelmard/manager.md",
        f"{prefix}/lib/systemd/user/quelmard.service",
        f"{prefix}/share/dbus-1/services/org.unifiedpush.Distributor.Quelmar.service",
        f"{prefix}/share/dbus-1/services/org.quelmar.Manager.service",
        f"{etc}/sailjail/permissions/UnifiedPush.permission",
        f"{prefix}/share/jolla-settings/entries/quelmar.json",
        f"{prefix}/share/translations/settings-quelmar_eng_en.qm",
        f"{prefix}/share/translations/source/settings-quelmar.ts",
        *(f"{prefix}/share/jolla-settings/pages/quelmar/{f}" for f in SETTINGS_FILES),
    ])
    # The settings entry names the main page where it was installed.
    entry = json.loads((root / prefix.lstrip("/") / "share/jolla-settings/entries/quelmar.json")
                       .read_text())
    assert entry["entries"][0]["params"]["source"] == \
        f"{prefix}/share/jolla-settings/pages/quelmar/main.qml"
    # Every path that an installed unit or activation file names lies under the prefix it was
    # installed with.
    for path in installed:
        if not path.endswith(".service"):
            continue
        text = (root / path.lstrip("/")).read_text()
        named = re.findall(r"(?:Exec|ExecStart)=(\S+)", text)
        assert all(p == f"{prefix}/bin/quelmard" for p in named), (path, named)
        assert "/usr/local" not in text, path


def systemctl(root, *args):
    return subprocess.run(["systemctl", f"--root={root}", "--global", *args, "quelmard.service"],
                          capture_output=True, text=True)


@pytest.mark.skipif(shutil.which("systemctl") is None, reason="systemctl is not installed")
def test_autostart_is_enabled_disabled_and_masked_as_a_user_expects(tmp_path):
    root = install(tmp_path, "/usr")
    links = root / "etc/systemd/user"
    wanted = links / "user-session.target.wants/quelmard.service"
    assert systemctl(root, "is-enabled").stdout.strip() == "disabled"
    # What the package's %post does on the first installation.
    assert systemctl(root, "enable").returncode == 0
    assert wanted.is_symlink()
    assert os.readlink(wanted) == "/usr/lib/systemd/user/quelmard.service"
    assert systemctl(root, "is-enabled").stdout.strip() == "enabled"
    # Enabling again adds nothing.
    assert systemctl(root, "enable").returncode == 0
    assert [os.path.join(d, f) for d, _, files in os.walk(links) for f in files] == [str(wanted)]
    assert systemctl(root, "disable").returncode == 0
    assert not wanted.exists() and not wanted.is_symlink()
    assert systemctl(root, "is-enabled").stdout.strip() == "disabled"
    assert systemctl(root, "enable").returncode == 0
    assert systemctl(root, "mask").returncode == 0
    assert systemctl(root, "is-enabled").stdout.strip() == "masked"
    assert systemctl(root, "unmask").returncode == 0
    assert systemctl(root, "is-enabled").stdout.strip() == "enabled"


# What the Sailfish SDK's build targets carry; a BuildRequires beyond these stops the phone's build
# before it starts.
SDK_BUILD_REQUIRES = {"cmake", "gcc-c++", "boost-devel", "pkgconfig", "pkgconfig(openssl)",
                      "pkgconfig(libsystemd)",
                      # lrelease, which the SDK's own app projects use for their catalogs
                      "qt5-qttools-linguist"}
# The C and C++ runtime, OpenSSL and libsystemd; nothing else is on every phone.
PHONE_LIBRARIES = ("libc.so", "libstdc++.so", "libgcc_s.so", "libm.so", "libcrypto.so",
                   "libssl.so", "libsystemd.so", "ld-linux")


# The oldest versions the build works with, as CMakeLists.txt asks for them.
BUILD_FLOORS = {"cmake": "3.25", "boost-devel": "1.81", "pkgconfig(openssl)": "3"}


def test_build_needs_only_what_the_sdk_targets_carry():
    recipe = (REPO / "rpm" / "quelmard.spec").read_text()
    needed = {}
    for line in recipe.splitlines():
        if line.startswith("BuildRequires:"):
            for name, version in re.findall(r"([^\s,<>=]+)(?:\s*>=\s*([^\s,]+))?",
                                            line.split(":", 1)[1]):
                needed[name] = version
    assert needed and set(needed) <= SDK_BUILD_REQUIRES, set(needed) - SDK_BUILD_REQUIRES
    assert {name: needed.get(name) for name in BUILD_FLOORS} == BUILD_FLOORS
    cmake = (REPO / "CMakeLists.txt").read_text()
    for line in ("cmake_minimum_required(VERSION 3.25)", "find_package(Boost 1.81 REQUIRED)",
                 "find_package(OpenSSL 3 REQUIRED)"):
        assert line in cmake


def test_ssl_cert_file_is_documented():
    # Tests and people with their own push server's CA set it; --help and both manual pages say
    # so.
    shown = subprocess.run([str(quelmard_path()), "--help"], capture_output=True, text=True,
                           timeout=10).stdout
    assert "SSL_CERT_FILE" in shown
    for page in ("quelmard.8", "quelmarctl.1"):
        assert "SSL_CERT_FILE" in (REPO / "docs" / page).read_text(), page


@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf is not installed")
def test_binary_links_only_phone_libraries():
    for binary in (quelmard_path(), quelmard_path().parent / "quelmarctl"):
        if not binary.exists():
            continue
        dynamic = subprocess.run(["readelf", "-d", str(binary)], check=True, capture_output=True,
                                 text=True).stdout
        libraries = [line.split("[", 1)[1].split("]", 1)[0]
                     for line in dynamic.splitlines() if "(NEEDED)" in line]
        assert libraries, dynamic
        assert all(lib.startswith(PHONE_LIBRARIES) for lib in libraries), (binary, libraries)
