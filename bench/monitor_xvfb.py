#!/usr/bin/env python3
"""Runs the real monitor on a virtual X display against a simulated sensor on a pseudo-terminal.

  bench/monitor_xvfb.py idle-cpu [BUILD] [SECONDS]   CPU use of the monitor polling once a second
  bench/monitor_xvfb.py answers-cpu [BUILD] [SECONDS] the same with an answer every 30 ms, unasked
  bench/monitor_xvfb.py screenshot [BUILD] [FOLDER]  PNGs of the about box and of the window

The sensor is orvale-sensor-sim, registered as COM1 in a temporary port map (XDG_CONFIG_HOME)
whose fourteen COM names all lead to a missing file until then, so no serial device of the host
is touched; the simulator puts COM1's dangling link back when it ends. Locks go to a scratch
folder (ORVALE_LOCK_DIR), not /run/lock. Needs Xvfb, xdotool and
(for screenshots) ImageMagick's import.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from scratch_env import ScratchEnvironment, start_simulator  # noqa: E402
from virtual_display import start_display  # noqa: E402

ABOUT_BOX = "О программе..."
WINDOW = "  quon_test Orvale"


class Sensor:
    """The simulated sensor as COM1; counts the requests it logs."""

    def __init__(self, build, environment, options=()):
        self.requests = 0
        self.process, _ = start_simulator(
            [os.path.join(build, "sim", "orvale-sensor-sim"), "--as", "COM1", *options],
            environment)
        threading.Thread(target=self._read_log, daemon=True).start()

    def _read_log(self):
        for line in self.process.stdout:
            if b" <- " in line:
                self.requests += 1


def xdotool(display, *arguments):
    result = subprocess.run(["xdotool", *arguments], env=dict(os.environ, DISPLAY=display),
                            check=True, capture_output=True, text=True, timeout=30)
    return result.stdout.split()


def screenshot(display, window, path):
    subprocess.run(["import", "-window", window, path], env=dict(os.environ, DISPLAY=display),
                   check=True, timeout=30)


def cpu_by_thread(pid):
    """Nanoseconds on a CPU so far for each thread of the process, by thread id, with its name;
    the process's first thread, which runs the window, is named "window".

    The scheduler's own count is exact; utime and stime come in ticks of 10 ms, too coarse for a
    thread that runs for a few microseconds at a time."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm, \
                    open(f"/proc/{pid}/task/{tid}/schedstat") as schedstat:
                name = "window" if tid == str(pid) else comm.read().strip()
                threads[tid] = (name, int(schedstat.read().split()[0]))
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return threads


def cpu_shares(before, after, seconds):
    """Percent of one core used between two readings, in all and by thread name."""
    shares = {}
    for tid, (name, used) in after.items():
        spent = used - before.get(tid, (name, 0))[1]
        shares[name] = shares.get(name, 0) + 100 * spent / 1e9 / seconds
    return sum(shares.values()), shares


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else "idle-cpu"
    build = sys.argv[2] if len(sys.argv) > 2 else "build"
    folder = tempfile.mkdtemp(prefix="orvale-xvfb-")
    scratch = ScratchEnvironment(folder)
    unasked = ["--unsolicited", "30"] if command == "answers-cpu" else []
    server = monitor = sensor = None
    try:
        try:
            sensor = Sensor(build, scratch.environment(), unasked)
        except RuntimeError as error:
            sys.exit(f"monitor_xvfb: {error}")
        server, display = start_display()
        monitor = subprocess.Popen([os.path.join(build, "startup", "orvale-monitor")],
                                   env=scratch.environment(DISPLAY=display,
                                                           QT_QPA_PLATFORM="xcb"),
                                   stderr=subprocess.DEVNULL)
        about = xdotool(display, "search", "--sync", "--name", ABOUT_BOX)[0]
        time.sleep(0.5)
        if command == "screenshot":
            folder = sys.argv[3] if len(sys.argv) > 3 else "docs"
            screenshot(display, about, os.path.join(folder, "about-box.png"))
        xdotool(display, "windowfocus", "--sync", about)
        xdotool(display, "key", "Return")
        window = xdotool(display, "search", "--sync", "--onlyvisible", "--name", WINDOW)[0]
        deadline = time.monotonic() + 10
        while sensor.requests == 0 and time.monotonic() < deadline:
            time.sleep(0.1)
        if command == "screenshot":
            time.sleep(1.5)
            screenshot(display, window, os.path.join(folder, "monitor-window.png"))
            return
        seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 60
        requests_before, threads_before = sensor.requests, cpu_by_thread(monitor.pid)
        time.sleep(seconds)
        total, shares = cpu_shares(threads_before, cpu_by_thread(monitor.pid), seconds)
        extra = ", an answer every 30 ms unasked" if unasked else ""
        by_thread = ", ".join(f"{name} {share:.2f}" for name, share in
                              sorted(shares.items(), key=lambda item: -item[1]) if share >= 0.005)
        print(f"monitor polled {sensor.requests - requests_before} times in {seconds} s{extra}, "
              f"used {total * seconds / 100:.2f} s of CPU: {total:.3f} % of one core "
              f"(by thread, %: {by_thread})")
    finally:
        for process in (monitor, sensor and sensor.process, server):
            if process:
                process.terminate()
                process.wait(10)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
