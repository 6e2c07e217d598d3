"""The Debian package as an operator gets it: built with cpack, unpacked with dpkg -x
into a scratch root (never installed on this machine), its programs run from there
with the command lines of its systemd units, its units and manual pages checked
with the tools that will read them."""

import os
import re
from pathlib import Path

import pytest

from locations import build_dir, source_dir
from package_support import (MAN_DIR, NAME, UNIT_DIR, checked, expected_answer, run,
                             start_daemon, start_server, systemd_analyze)
from waits import QUERY_TIMEOUT

PRIVATE_LIBDIR = "usr/lib/quarn-whois"


def project_version():
    text = (source_dir() / "CMakeLists.txt").read_text()
    return re.search(r"project\(quarn-whois\s+VERSION\s+([0-9.]+)", text).group(1)


def control_field(deb, name):
    return checked(["dpkg-deb", "-f", deb, name]).strip()


def depends_names(deb):
    """The package names of the Depends field, version constraints dropped."""
    names = set()
    for clause in control_field(deb, "Depends").split(","):
        for alternative in clause.split("|"):
            names.add(alternative.split("(")[0].strip())
    return names


# ---------------------------------------------------------------------------
# The package itself


def test_control_fields_name_version_and_runtime_libraries(deb):
    info = checked(["dpkg-deb", "-I", deb])
    assert control_field(deb, "Package") == "quarn-whois"
    assert control_field(deb, "Version").split("-")[0] == project_version()
    assert control_field(deb, "Architecture") == checked(["dpkg", "--print-architecture"]).strip()
    assert re.fullmatch(r".+ <[^@ ]+@[^@ ]+>", control_field(deb, "Maintainer"))
    assert control_field(deb, "Description").startswith("WHOIS server")
    assert {"libuv1", "libsodium23", "libzmq5", "libstdc++6", "passwd"} <= depends_names(deb)
    # the private messaging library is inside the package, not a dependency
    assert not any("quarnmq" in name for name in depends_names(deb)), info


def test_files_are_where_debian_expects_them(deb):
    listing = checked(["dpkg-deb", "-c", deb])
    paths = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
    expected = [
        "/usr/bin/quarn-whois",
        "/usr/bin/quarnd",
        f"/{MAN_DIR}/quarn-whois.8.gz",
        f"/{MAN_DIR}/quarnd.8.gz",
        f"/{UNIT_DIR}/quarn-whois.service",
        f"/{UNIT_DIR}/quarn-whois.socket",
        f"/{UNIT_DIR}/quarnd.service",
    ]
    missing = [p for p in expected if p not in paths]
    assert not missing, listing
    assert any(p.startswith(f"/{PRIVATE_LIBDIR}/libquarnmq.so") for p in paths), listing
    # nothing meant for developers: no headers, no static archives, no build paths
    stray = [p for p in paths if p.endswith((".h", ".hpp", ".a")) or str(build_dir()) in p]
    assert not stray, stray


def test_maintainer_scripts_are_executable_shell(deb, scratch):
    control = scratch / "control"
    checked(["dpkg-deb", "-e", deb, control])
    for script in ("postinst", "prerm", "postrm"):
        path = control / script
        assert path.exists(), f"{script} missing from the package"
        assert os.access(path, os.X_OK), f"{script} is not executable"
        checked(["sh", "-n", path])


def linked_libraries(binary):
    """ldd's view of binary, with no library search path from the environment."""
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    return checked(["ldd", binary], env=env)


@pytest.mark.parametrize("program", ["quarn-whois", "quarnd"])
def test_programs_find_every_library(root, program):
    libraries = linked_libraries(root / "usr/bin" / program)
    assert "not found" not in libraries, libraries


def test_server_finds_the_private_library_through_its_runpath(root):
    # relative to the program itself, so the tree works wherever it is unpacked
    binary = root / "usr/bin/quarn-whois"
    dynamic = checked(["readelf", "-d", binary])
    assert re.search(r"\(RUNPATH\)\s+Library runpath: \[\$ORIGIN/\.\./lib/quarn-whois\]",
                     dynamic), dynamic
    libraries = linked_libraries(binary)
    found = re.search(r"libquarnmq\S* => (\S+)", libraries)
    assert found, libraries
    assert Path(found.group(1)).resolve().is_relative_to(root / PRIVATE_LIBDIR), libraries


# ---------------------------------------------------------------------------
# The unpacked programs, started with their units' command lines


def test_unpacked_programs_answer_a_whois_query(root, scratch, procs, monkeypatch):
    # The programs must find their library by RUNPATH alone.
    monkeypatch.delenv("LD_LIBRARY_PATH", raising=False)
    _, places = start_daemon(root, scratch, procs)
    server, port = start_server(root, places, procs)

    answer = checked(["whois", "-h", "127.0.0.1", "-p", port, NAME], timeout=3 * QUERY_TIMEOUT)

    assert answer == expected_answer()
    server.stdout.wait_for(f"lookup name : {NAME}\n".encode(), QUERY_TIMEOUT, server.proc)


# ---------------------------------------------------------------------------
# Units and manual pages, read by the tools that will read them



def checkable_unit(root, scratch, unit):
    """A copy of the unit, beside copies of the others it names, whose programs point
    into the scratch root, since systemd-analyze looks for them on this machine's own
    file system."""
    folder = scratch / "units"
    folder.mkdir(exist_ok=True)
    for packaged in (root / UNIT_DIR).iterdir():
        text = packaged.read_text()
        (folder / packaged.name).write_text(
            re.sub(r"^(ExecStart=)/", rf"\g<1>{root}/", text, flags=re.MULTILINE))
    return folder / unit


@pytest.mark.parametrize("unit", ["quarn-whois.service", "quarn-whois.socket", "quarnd.service"])
def test_systemd_accepts_the_unit_without_a_warning(root, scratch, unit):
    analyze = systemd_analyze()
    env = dict(os.environ, MANPATH=str(root / "usr/share/man"))  # Documentation=man:...
    done = run([analyze, "verify", checkable_unit(root, scratch, unit)], env=env)
    assert done.returncode == 0 and not (done.stdout + done.stderr).strip(), \
        done.stdout + done.stderr


@pytest.mark.parametrize("unit", ["quarn-whois.service", "quarnd.service"])
def test_units_are_hardened(root, scratch, unit):
    # systemd's own exposure score, 0 (locked down) to 10 (unprotected); a unit that
    # loses its sandboxing directives climbs well past 4.
    analyze = systemd_analyze()
    done = run([analyze, "security", "--offline=yes", "--threshold=40",
                checkable_unit(root, scratch, unit)])
    assert done.returncode == 0, done.stdout + done.stderr


MAN_PAGES = ["quarn-whois.8", "quarnd.8"]


def render(page):
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    return run(["man", "--warnings", "-l", page], env=env)


def page_sources(root):
    """Every manual page twice: as written and as packaged (compressed)."""
    return [(source_dir() / "man" / p, root / MAN_DIR / f"{p}.gz") for p in MAN_PAGES]


@pytest.mark.parametrize("index", range(len(MAN_PAGES)), ids=MAN_PAGES)
def test_manual_page_renders_without_warnings(root, index):
    for page in page_sources(root)[index]:
        done = render(page)
        assert done.returncode == 0 and not done.stderr, f"{page}: {done.stderr}"
        assert "NAME" in done.stdout and "SYNOPSIS" in done.stdout, done.stdout
        too_wide = [line for line in done.stdout.splitlines() if len(line) > 80]
        assert not too_wide, f"{page}: lines wider than 80 columns: {too_wide}"


@pytest.mark.parametrize("program, page", [("quarn-whois", "quarn-whois.8"),
                                           ("quarnd", "quarnd.8")])
def test_manual_page_documents_every_option_of_the_usage(root, program, page):
    usage = run([root / "usr/bin" / program, "-h"])
    printed = usage.stdout + usage.stderr
    options = set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", printed))
    for letters in re.findall(r"-\[([\w|]+)\]", printed):  # -[h|v] stands for -h and -v
        options.update("-" + letter for letter in letters.split("|"))
    assert options, f"{program} -h printed no options: {usage.stdout}{usage.stderr}"
    text = render(source_dir() / "man" / page).stdout
    undocumented = [o for o in sorted(options) if not re.search(rf"^\s+{re.escape(o)}\b", text,
                                                                 re.MULTILINE)]
    assert not undocumented, f"{page} lacks {undocumented}; usage: {usage.stdout}"
