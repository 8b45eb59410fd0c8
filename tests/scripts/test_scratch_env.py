#!/usr/bin/env python3
"""The scripts' scratch environment (testing/scratch_env.py) as the demo and the benchmarks use
it: the simulated sensor comes up as COM1 in it and `orvale send COM1` gets its answer, whatever
the umask the scripts are started with.

Usage: test_scratch_env.py BUILD_FOLDER
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from scratch_env import PATIENCE_S, ScratchEnvironment, start_simulator  # noqa: E402

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build"


class ScratchEnvironmentTest(unittest.TestCase):
    def test_sensor_answers_whatever_the_umask(self):
        # 002 is a Debian user's umask (a group of their own), 022 root's.
        for mask in (0o022, 0o002, 0o000):
            with self.subTest(umask=oct(mask)), tempfile.TemporaryDirectory() as folder:
                previous = os.umask(mask)
                try:
                    environment = ScratchEnvironment(folder).environment()
                finally:
                    os.umask(previous)
                sensor, _ = start_simulator([os.path.join(BUILD, "sim", "orvale-sensor-sim"),
                                             "--as", "COM1"], environment,
                                            stderr=subprocess.STDOUT)
                try:
                    send = subprocess.run([os.path.join(BUILD, "cli", "orvale"), "send", "COM1",
                                           "--format", "jsonl", "--timeout", "1s"],
                                          env=environment, capture_output=True, text=True,
                                          timeout=PATIENCE_S)
                finally:
                    sensor.send_signal(signal.SIGTERM)
                    sensor.wait(timeout=PATIENCE_S)
                self.assertEqual(send.returncode, 0, send.stderr)
                self.assertEqual(json.loads(send.stdout)["result"], "ok", send.stdout)


if __name__ == "__main__":
    unittest.main()
