#!/usr/bin/env python3
"""The Debian package, made by CPack from this build and unpacked into a scratch root.

Checks what it holds, and runs the unpacked monitor and simulator as a user who is not root and
is a member of dialout, with a temporary port map (the simulator as COM1, the other names
leading nowhere) and a scratch lock folder, so that no serial device of the host is touched.
Needs root (to unpack a root-owned tree and to change user), Xvfb and xdotool: the monitor's
about box waits for a key before the monitor probes and polls.

Usage: test_package.py BUILD_FOLDER
"""

import grp
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from scratch_env import ScratchEnvironment, start_simulator  # noqa: E402
from virtual_display import start_display  # noqa: E402

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build"
SKIPPED = 77
PATIENCE_S = 60
USER = 65534  # nobody
GROUP = grp.getgrnam("dialout").gr_gid
MANIFEST = "var/lib/orvale-monitor/orvale-monitor.manifest"
MANIFEST_LINK = "usr/lib/orvale-monitor/orvale-monitor.manifest"
ABOUT_BOX = "О программе..."

EXPECTED = {
    "usr/bin/orvale": "-rwxr-xr-x",
    "usr/bin/orvale-monitor": "-> ../lib/orvale-monitor/orvale-monitor",
    "usr/bin/orvale-sensor-sim": "-rwxr-xr-x",
    "usr/lib/orvale-monitor/orvale-monitor": "-rwxr-xr-x",
    "usr/lib/orvale-monitor/orvale-plot": "-rwxr-xr-x",
    "usr/lib/orvale-monitor/orvale-report": "-rwxr-xr-x",
    "usr/lib/orvale-monitor/orvale-results": "-rwxr-xr-x",
    "usr/lib/orvale-monitor/orvale-test": "-rwxr-xr-x",
    "usr/lib/orvale-monitor/orvale-watch": "-rwxr-xr-x",
    MANIFEST_LINK: "-> /" + MANIFEST,
    "usr/share/applications/orvale-monitor.desktop": "-rw-r--r--",
    "usr/share/applications/orvale-watch.desktop": "-rw-r--r--",
    "usr/share/doc/orvale-monitor/changelog.gz": "-rw-r--r--",
    "usr/share/doc/orvale-monitor/copyright": "-rw-r--r--",
    "usr/share/icons/hicolor/48x48/apps/orvale-monitor.png": "-rw-r--r--",
    "usr/share/icons/hicolor/scalable/apps/orvale-monitor.svg": "-rw-r--r--",
    "usr/share/man/man1/orvale-monitor.1.gz": "-rw-r--r--",
    "usr/share/man/man1/orvale-sensor-sim.1.gz": "-rw-r--r--",
    "usr/share/man/man1/orvale.1.gz": "-rw-r--r--",
    "usr/share/orvale-monitor/plans/incoming-inspection.toml": "-rw-r--r--",
    "usr/share/orvale-monitor/plans/overnight-stability.toml": "-rw-r--r--",
    "usr/share/orvale-monitor/plans/quick-check.toml": "-rw-r--r--",
}
PROGRAMS = ["usr/bin/orvale", "usr/bin/orvale-sensor-sim", "usr/lib/orvale-monitor/orvale-monitor",
            "usr/lib/orvale-monitor/orvale-plot", "usr/lib/orvale-monitor/orvale-report",
            "usr/lib/orvale-monitor/orvale-results", "usr/lib/orvale-monitor/orvale-test",
            "usr/lib/orvale-monitor/orvale-watch"]


def run(*command, timeout=600, **options):
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=timeout,
                          **options).stdout


def as_user():
    """A dialout member who is not root, as in setpriv --reuid --regid --groups."""
    os.setgroups([GROUP])
    os.setgid(GROUP)
    os.setuid(USER)


def shown(path):
    """The mode as ls shows it, or the target of a link."""
    mode = os.lstat(path).st_mode
    return "-> " + os.readlink(path) if stat.S_ISLNK(mode) else stat.filemode(mode)


def listing(root):
    entries = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            entries[os.path.relpath(path, root)] = (info.st_mode, info.st_size, info.st_mtime_ns)
    return entries


class Unpacked:
    """The package made from this build, unpacked, with its control files beside it."""

    def __init__(self):
        self.scratch = tempfile.mkdtemp(prefix="orvale-package-")
        os.chmod(self.scratch, 0o755)  # the user must reach the unpacked tree
        output = os.path.join(self.scratch, "cpack")
        run("cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-G", "DEB",
            "-B", output)
        packages = [name for name in os.listdir(output) if name.endswith(".deb")]
        assert len(packages) == 1, packages
        self.package = os.path.join(output, packages[0])
        self.root = os.path.join(self.scratch, "root")
        run("dpkg-deb", "-x", self.package, self.root)
        os.chmod(self.root, 0o755)
        self.control = os.path.join(self.scratch, "control")
        run("dpkg-deb", "-e", self.package, self.control)


unpacked = None


def setUpModule():
    global unpacked
    unpacked = Unpacked()


def tearDownModule():
    shutil.rmtree(unpacked.scratch, ignore_errors=True)


class Package(unittest.TestCase):
    def setUp(self):
        self.package = unpacked.package
        self.root = unpacked.root
        self.control = unpacked.control
        self.scratch = unpacked.scratch

    def field(self, name):
        return run("dpkg-deb", "-f", self.package, name).strip()

    def test_file_name_and_fields(self):
        self.assertEqual(os.path.basename(self.package), "orvale-monitor_1.0.0.0_amd64.deb")
        self.assertEqual(self.field("Section"), "electronics")
        self.assertEqual(self.field("Priority"), "optional")
        self.assertEqual(self.field("Maintainer"),
                         "orvale-monitor developers <developers@orvale-monitor.example>")
        self.assertEqual(self.field("Homepage"), "https://orvale-monitor.example/")
        depends = [item.split(" ")[0] for item in self.field("Depends").split(", ")]
        for package in ["fonts-wine", "libc6", "libstdc++6", "libqt6core6", "libqt6widgets6",
                        "libqt6sql6-sqlite", "libpq5"]:
            self.assertIn(package, depends)

    def test_files_modes_and_links(self):
        files = {path: shown(os.path.join(self.root, path))
                 for path, (mode, _, _) in listing(self.root).items() if not stat.S_ISDIR(mode)}
        self.assertEqual(files, EXPECTED)
        for path, (mode, _, _) in listing(self.root).items():
            if stat.S_ISDIR(mode):
                self.assertEqual(stat.filemode(mode), "drwxr-xr-x", path)
        for path in os.listdir(self.control):
            self.assertIn(path, ["control", "md5sums", "postinst", "postrm"])

    def test_programs_are_stripped(self):
        for program in PROGRAMS:
            description = run("file", "-b", os.path.join(self.root, program))
            self.assertIn(", stripped", description, program)

    def test_orvale_loads_qt_core_only(self):
        needed = run("readelf", "-d", os.path.join(self.root, "usr/bin/orvale"))
        qt = sorted(set(re.findall(r"\[(libQt6\w+)\.so", needed)))
        self.assertEqual(qt, ["libQt6Core"])

    def test_orvale_plot_runs_the_installed_plotting_program(self):
        recording = os.path.join(self.scratch, "level.jsonl")
        with open(recording, "w") as file:
            for second, percent in ((0, 50), (1, 60)):
                file.write(f'{{"time":"2026-12-15T09:00:0{second}.000Z","result":"ok",'
                           f'"filling_percent":{percent},"check":"right"}}\n')
        picture = os.path.join(self.scratch, "level.svg")
        result = subprocess.run([os.path.join(self.root, "usr/bin/orvale"), "plot", recording,
                                 "--out", picture], capture_output=True, text=True,
                                timeout=PATIENCE_S)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(picture) as file:
            self.assertIn("<svg", file.read())

    def test_orvale_test_runs_the_installed_test_program(self):
        plan = os.path.join(self.scratch, "plan.toml")
        with open(plan, "w") as file:
            file.write('name = "check"\n[[step]]\ncommand = "level"\n')
        result = subprocess.run([os.path.join(self.root, "usr/bin/orvale"), "test", plan, "COM1"],
                                capture_output=True, text=True, timeout=PATIENCE_S)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"{plan}:3:11: unknown command 'level'", result.stderr)

    def test_shipped_plans_are_read_by_the_installed_program(self):
        folder = os.path.join(self.root, "usr/share/orvale-monitor/plans")
        for name in sorted(os.listdir(folder)):
            # Read and checked whole; the --id of an address not tested ends it before any port.
            result = subprocess.run([os.path.join(self.root, "usr/bin/orvale"), "test",
                                     os.path.join(folder, name), "COM1", "--yes", "--address",
                                     "1", "--id", "2=X"], capture_output=True, text=True,
                                    timeout=PATIENCE_S)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("--id names address 2, which is not among the addresses tested (1)",
                          result.stderr)

    def test_desktop_entries_are_valid(self):
        for entry in ("orvale-monitor.desktop", "orvale-watch.desktop"):
            run("desktop-file-validate", os.path.join(self.root, "usr/share/applications", entry))

    def test_lintian_finds_no_error_or_warning(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        result = subprocess.run(["lintian", "--fail-on", "error,warning", self.package],
                                capture_output=True, text=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_maintainer_scripts_make_and_purge_the_manifest(self):
        root = tempfile.mkdtemp(dir=self.scratch)
        environment = dict(os.environ, DPKG_ROOT=root)
        run(os.path.join(self.control, "postinst"), "configure", env=environment)
        manifest = os.path.join(root, MANIFEST)
        info = os.lstat(manifest)
        self.assertEqual((stat.filemode(info.st_mode), info.st_uid, info.st_gid),
                         ("-rw-rw-r--", 0, GROUP))
        folder = os.lstat(os.path.dirname(manifest))
        self.assertEqual((stat.filemode(folder.st_mode), folder.st_uid), ("drwxr-xr-x", 0))
        with open(manifest, "w") as kept:
            kept.write("written by the monitor")
        run(os.path.join(self.control, "postinst"), "configure", env=environment)
        with open(manifest) as kept:
            self.assertEqual(kept.read(), "written by the monitor")
        run(os.path.join(self.control, "postrm"), "remove", env=environment)
        self.assertTrue(os.path.exists(manifest))
        run(os.path.join(self.control, "postrm"), "purge", env=environment)
        self.assertFalse(os.path.exists(os.path.dirname(manifest)))


class UnpackedPrograms(unittest.TestCase):
    """The unpacked monitor against the unpacked simulator, as a dialout member."""

    @classmethod
    def setUpClass(cls):
        for tool in ["Xvfb", "xdotool"]:
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed")
        # A tree of its own, so that what the run changes leaves the package's tree as it was.
        cls.scratch = tempfile.mkdtemp(dir=unpacked.scratch)
        os.chmod(cls.scratch, 0o755)
        cls.root = os.path.join(cls.scratch, "root")
        run("dpkg-deb", "-x", unpacked.package, cls.root)
        # The maintainer script makes the manifest in the scratch root, and the package's link
        # is pointed there instead of at the host's /var/lib.
        run(os.path.join(unpacked.control, "postinst"), "configure",
            env=dict(os.environ, DPKG_ROOT=cls.root))
        cls.manifest = os.path.join(cls.root, MANIFEST)
        link = os.path.join(cls.root, MANIFEST_LINK)
        os.remove(link)
        os.symlink(cls.manifest, link)

        scratch = ScratchEnvironment(cls.scratch)
        for folder, _, files in os.walk(scratch.config):
            for name in [folder] + [os.path.join(folder, name) for name in files]:
                os.lchown(name, USER, GROUP)
        os.chown(scratch.locks, USER, GROUP)
        cls.environment = scratch.environment({"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
                                               "HOME": scratch.config})

    def start(self, program, arguments=(), environment=None):
        process = subprocess.Popen([os.path.join(self.root, program), *arguments],
                                   env=dict(self.environment, **(environment or {})),
                                   preexec_fn=as_user, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, process)
        return process

    def start_simulator(self):
        try:
            process, _ = start_simulator(
                [os.path.join(self.root, "usr/bin/orvale-sensor-sim"), "--as", "COM1"],
                self.environment, preexec_fn=as_user, stderr=subprocess.PIPE)
        except RuntimeError as error:
            self.fail(str(error))
        self.addCleanup(self.stop, process)
        return process

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(PATIENCE_S)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for stream in [process.stdout, process.stderr]:
            if not stream.closed:
                stream.close()

    def wait_for_output(self, process, text):
        seen = b""
        deadline = time.monotonic() + PATIENCE_S
        while text not in seen and time.monotonic() < deadline:
            if select.select([process.stdout], [], [], 0.5)[0]:
                chunk = os.read(process.stdout.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
        self.assertIn(text, seen, seen.decode(errors="replace"))

    def test_monitor_polls_the_simulator(self):
        usr_before = listing(os.path.join(self.root, "usr"))
        simulator = self.start_simulator()

        server, display = start_display()
        self.addCleanup(server.wait, PATIENCE_S)
        self.addCleanup(server.terminate)
        monitor = self.start("usr/bin/orvale-monitor",
                             environment={"DISPLAY": display, "QT_QPA_PLATFORM": "xcb"})
        xdotool = dict(os.environ, DISPLAY=display)
        try:
            about = run("xdotool", "search", "--sync", "--name", ABOUT_BOX, env=xdotool,
                        timeout=PATIENCE_S).split()[0]
        except subprocess.TimeoutExpired:
            monitor.terminate()
            self.fail("no about box: " + monitor.communicate(timeout=PATIENCE_S)[1].decode())
        run("xdotool", "windowfocus", "--sync", about, env=xdotool)
        run("xdotool", "key", "Return", env=xdotool)
        self.wait_for_output(simulator, b" <- B5 00 00 25")
        self.assertIsNone(monitor.poll())

        info = os.lstat(self.manifest)
        self.assertEqual((stat.filemode(info.st_mode), info.st_uid, info.st_gid),
                         ("-rw-rw-r--", 0, GROUP))
        self.assertGreater(info.st_size, 0)
        self.assertEqual(listing(os.path.join(self.root, "usr")), usr_before)

    def test_read_only_manifest_stops_start_up(self):
        with open(self.manifest, "w") as manifest:
            manifest.write("old")
        os.chmod(self.manifest, 0o444)
        self.addCleanup(os.chmod, self.manifest, 0o664)
        monitor = self.start("usr/bin/orvale-monitor")
        monitor.wait(PATIENCE_S)
        self.assertEqual(monitor.returncode, 1, monitor.stderr.read().decode(errors="replace"))
        with open(self.manifest) as manifest:
            self.assertEqual(manifest.read(), "old")


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("test_package: needs root, to unpack a root-owned tree and to change user")
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)
