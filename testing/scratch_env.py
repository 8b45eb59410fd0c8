"""A scratch place for the scripts that run the real programs: a port map whose fourteen COM
names all lead to a missing file (so no serial device of the host is touched), a lock folder of
its own (ORVALE_LOCK_DIR, so no lock lands in /run/lock) and the simulated sensor's start.

Imported by Python scripts; a shell script runs it with the folder to fill and evaluates the
export line it prints.
"""

import os
import re
import select
import shlex
import subprocess
import sys
import time

ANNOUNCEMENT = re.compile(rb"COM\d+ is (/dev/pts/\d+)")
PATIENCE_S = 15


class ScratchEnvironment:
    """The port map and lock folder inside `folder` (which the caller owns and removes)."""

    def __init__(self, folder):
        self.config = os.path.join(folder, "config")
        self.ports = os.path.join(self.config, "orvale-monitor", "ports")
        self.locks = os.path.join(folder, "lock")
        # orvale test keeps its runs here, never in the results store of the user's home.
        self.data = os.path.join(folder, "data")
        # Not group-writable whatever the umask (002 for Debian's user groups): the programs
        # refuse a port map that others than its owner may write into.
        os.makedirs(self.ports, mode=0o700)
        os.makedirs(self.locks)
        for number in range(1, 15):
            os.symlink(os.path.join(folder, "no-device"), os.path.join(self.ports, f"com{number}"))

    def variables(self):
        """What a program needs in its environment to use this port map and lock folder."""
        return {"XDG_CONFIG_HOME": self.config, "ORVALE_LOCK_DIR": self.locks,
                "XDG_DATA_HOME": self.data}

    def environment(self, base=None, **more):
        return dict(os.environ if base is None else base, **self.variables(), **more)


def announced_device(text):
    """The device of the simulator's "COMn is /dev/pts/N" line in `text` (bytes), or None."""
    match = ANNOUNCEMENT.search(text)
    return match.group(1).decode() if match else None


def start_simulator(command, environment, **popen):
    """Starts the simulated sensor (`command`: its path and arguments) with its standard output
    on an unbuffered pipe, and reads that up to and including its announcement. Returns the
    process and its device; raises RuntimeError, with what it said, when it does not come up."""
    process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, bufsize=0, **popen)
    said = b""
    deadline = time.monotonic() + PATIENCE_S
    # Byte by byte, so that nothing after the announcement is taken from the caller's reads.
    while not said.endswith(b"\n") or announced_device(said) is None:
        left = deadline - time.monotonic()
        byte = os.read(process.stdout.fileno(), 1) if left > 0 and select.select(
            [process.stdout], [], [], left)[0] else b""
        if not byte:
            process.kill()
            process.wait()
            raise RuntimeError("the simulated sensor did not come up: " +
                               said.decode(errors="replace"))
        said += byte
    return process, announced_device(said)


if __name__ == "__main__":
    scratch = ScratchEnvironment(sys.argv[1])
    print("export " + " ".join(f"{name}={shlex.quote(value)}"
                               for name, value in scratch.variables().items()))
