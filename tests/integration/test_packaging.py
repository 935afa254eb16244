"""The RPM package that the phone installs: built from rpm/quelmard.spec by scripts/build-rpm
(rpmbuild on this machine, as the Sailfish SDK does on its targets), it must carry the daemon,
its command-line client with its bash completion, its systemd user unit, its D-Bus activation
file and the licence, with the unit and the
activation file naming the installed binary."""

import io
import pathlib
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
AT_LOGIN = "/usr/lib/systemd/user/user-session.target.wants/quelmard.service"
ACTIVATION = "/usr/share/dbus-1/services/org.unifiedpush.Distributor.Quelmar.service"
MANAGER_ACTIVATION = "/usr/share/dbus-1/services/org.quelmar.Manager.service"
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
    assert {BINARY, CTL, COMPLETION, UNIT, AT_LOGIN, ACTIVATION, MANAGER_ACTIVATION} <= files, \
        files
    assert files & set(LICENCES), files
    # Only what the package means to install: no headers, static libraries or test programs.
    assert not [f for f in files if f.endswith((".a", ".h", ".hpp")) or "test" in f], files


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
                     "NoNewPrivileges=yes"):
            assert line in unit
        assert members[AT_LOGIN].issym() and members[AT_LOGIN].linkname == "../quelmard.service"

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


# What the Sailfish SDK's build targets carry; a BuildRequires beyond these stops the phone's build
# before it starts.
SDK_BUILD_REQUIRES = {"cmake", "gcc-c++", "boost-devel", "pkgconfig", "pkgconfig(openssl)",
                      "pkgconfig(libsystemd)"}
# The C and C++ runtime, OpenSSL and libsystemd; nothing else is on every phone.
PHONE_LIBRARIES = ("libc.so", "libstdc++.so", "libgcc_s.so", "libm.so", "libcrypto.so",
                   "libssl.so", "libsystemd.so", "ld-linux")


def test_build_needs_only_what_the_sdk_targets_carry():
    recipe = (REPO / "rpm" / "quelmard.spec").read_text()
    needed = set()
    for line in recipe.splitlines():
        if line.startswith("BuildRequires:"):
            needed.update(line.split(":", 1)[1].replace(",", " ").split())
    assert needed and needed <= SDK_BUILD_REQUIRES, needed - SDK_BUILD_REQUIRES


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
