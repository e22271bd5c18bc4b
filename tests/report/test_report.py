#!/usr/bin/python3
"""--report lines, read back with a JSON parser and held against
docs/report.schema.json: one object per run on one line, its fields as the
run's screen showed them, and the refusals of a report file that a link or
another user's file would turn into a write elsewhere.

    test_report.py BUILD_DIR SOURCE_DIR
"""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import zlib

import jsonschema

BUILD = SOURCE = None


def crc_of(path):
    with open(path, "rb") as f:
        return "%08X" % (zlib.crc32(f.read()) & 0xFFFFFFFF)


class Report(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        for name in ("KELVAROS.B02", "demo.bin"):
            shutil.copy(os.path.join(SOURCE, "examples", name), self.dir)
        self.report = os.path.join(self.dir, "runs.jsonl")
        with open(os.path.join(SOURCE, "docs", "report.schema.json")) as f:
            self.schema = json.load(f)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def sim(self, options, tool, report=None):
        args = [os.path.join(BUILD, "kelvaros-sim"), "--dir", self.dir, "--screen", "none",
                "--report", report or self.report] + options + ["--"] + tool
        return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)

    def lines(self):
        with open(self.report, "rb") as f:
            text = f.read().decode()
        self.assertTrue(text.endswith("\n"))
        lines = [json.loads(line) for line in text.split("\n")[:-1]]
        for line in lines:
            jsonschema.validate(line, self.schema)
        return lines

    def step(self, line, label):
        found = [s for s in line["steps"] if s["label"] == label]
        self.assertEqual(len(found), 1, label)
        return found[0]

    def test_a_line_per_run_as_the_screen_showed_it(self):
        flash = ["--flash", os.path.join(self.dir, "flash.img")]
        old = ["--flash", os.path.join(self.dir, "old.img")]
        runs = [
            (flash, ["/U", "/V", "demo.bin"], 0),                         # updated
            (flash, ["/U", "/V", "demo.bin"], 0),                         # already there
            (flash + ["--fault", "stuck=8000:7f"], ["/R", "demo.bin"], 2),
            (flash, ["/B", "/S1", "backup.bin"], 0),
            (old + ["--fault", "stall=a1:5"], ["/U", "/V", "demo.bin"], 1),  # fails after the erase
            ([], ["/X", "demo.bin"], 1),                                  # usage
        ]
        for options, tool, status in runs:
            self.assertEqual(self.sim(options, tool).returncode, status, tool)
        updated, there, compared, backup, failed, usage = self.lines()
        crc = crc_of(os.path.join(self.dir, "demo.bin"))

        self.assertEqual(updated["mode"], "update")
        self.assertEqual(updated["switches"], ["/U", "/V"])
        self.assertEqual(updated["fw_file"], {"name": "demo.bin", "size": 65536, "crc32": crc})
        self.assertEqual(self.step(updated, "FW file CRC-32")["result"], crc)
        self.assertEqual(updated["chipset"], "ICH9")
        self.assertTrue(updated["versions"]["fw_file"].startswith("Rev: 1.00 "))
        self.assertTrue(updated["versions"]["on_chip"].startswith("Revision:"))
        self.assertEqual(updated["saved_file"], "KVOLD000.BIN")
        self.assertTrue(updated["compare"]["completed"])
        self.assertGreater(updated["compare"]["differences"], 0)
        # In an update a difference is the reason to go on, in a compare the answer.
        self.assertEqual(self.step(updated, "Comparing with FW file")["result"], "DIFFERS")
        self.assertEqual(self.step(updated, "Saving flash to KVOLD000.BIN")["result"], "PASS")
        self.assertEqual(updated["steps"][-1]["label"], "Flashing successfully !!!")
        # The simulated PC's clock: the erase of 300 ms is waited for by the
        # blank check, the step after it.
        self.assertGreaterEqual(self.step(updated, "Blanking check")["ms"], 300)
        self.assertEqual((updated["failure"], updated["exit_status"]), (None, 0))

        self.assertEqual(there["compare"], {"completed": True, "differences": 0, "first_difference": None})
        self.assertEqual(there["saved_file"], None)
        self.assertEqual(there["steps"][-1]["label"], "The controller already holds this firmware")

        self.assertEqual(compared["mode"], "compare")
        self.assertEqual(compared["compare"]["first_difference"]["address"], "8000")
        self.assertEqual(compared["compare"]["first_difference"]["read"], "7F")
        self.assertEqual((compared["compare"]["differences"], compared["exit_status"]), (1, 2))
        self.assertEqual(self.step(compared, "Comparing with FW file")["result"], "FAIL")

        self.assertEqual(backup["mode"], "backup")
        self.assertEqual(backup["fw_file"]["size"], 1024)
        self.assertEqual(backup["fw_file"]["crc32"], crc_of(os.path.join(self.dir, "backup.bin")))

        self.assertEqual(failed["failure"], "General failure !")
        self.assertEqual(failed["saved_file"], "KVOLD001.BIN")  # the first name was taken
        self.assertEqual(failed["steps"][-1]["line"], "Old firmware is in KVOLD001.BIN: flash it back")
        self.assertEqual(failed["exit_status"], 1)

        self.assertEqual((usage["steps"], usage["failure"], usage["exit_status"]),
                         ([], "Usage: KELVAROS FW-File", 1))
        self.assertEqual(usage["notes"], ["kelvaros: unknown switch /X"])

    def test_many_runs_share_one_file(self):
        runs = [subprocess.Popen([os.path.join(BUILD, "kelvaros-sim"), "--dir", self.dir, "--screen",
                                  "none", "--report", self.report, "--", "/I", "demo.bin"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for _ in range(8)]
        self.assertEqual([r.wait(timeout=60) for r in runs], [0] * 8)
        lines = self.lines()
        self.assertEqual([line["mode"] for line in lines], ["information"] * 8)

    def refusals(self, run, refused_status):
        """A link, another user's file, a directory and a FIFO are refused,
        before the run, and nothing is written to any of them."""
        target = os.path.join(self.dir, "target")
        link = os.path.join(self.dir, "link.jsonl")
        os.symlink(target, link)
        theirs = os.path.join(self.dir, "theirs.jsonl")
        with open(theirs, "w") as f:
            f.write("their own\n")
        os.chown(theirs, 65534, 65534)
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        for path, why in ((link, "a link: refused"), (theirs, "owned by another user"),
                          (self.dir, "not a plain file"), (fifo, "not a plain file")):
            r = run(path)
            self.assertEqual(r.returncode, refused_status, path)
            self.assertIn("--report " + path + ": ", r.stderr)
            self.assertIn(why, r.stderr)
        self.assertFalse(os.path.lexists(target))
        with open(theirs) as f:
            self.assertEqual(f.read(), "their own\n")

    def test_the_simulated_pc_refuses_a_link_or_a_file_of_another_user(self):
        self.refusals(lambda path: self.sim([], ["/I", "demo.bin"], report=path), 125)

    def test_the_linux_tool_writes_its_line_and_refuses_the_same(self):
        if not os.path.exists(os.path.join(BUILD, "kelvaros")):
            self.skipTest("kelvaros is not built here (no libpci)")
        env = dict(os.environ, KELVAROS_TEST_ROOT=self.dir)

        def kelvaros(path, tool):
            return subprocess.run([os.path.join(BUILD, "kelvaros"), "--report", path] + tool,
                                  cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=60)

        self.assertEqual(kelvaros(self.report, ["/I", "demo.bin"]).returncode, 0)
        (line,) = self.lines()
        self.assertEqual((line["program"], line["mode"], line["exit_status"]),
                         ("kelvaros", "information", 0))
        self.assertEqual(line["fw_file"]["crc32"], crc_of(os.path.join(self.dir, "demo.bin")))
        self.assertTrue(line["versions"]["fw_file"].startswith("Rev: 1.00 "))
        self.refusals(lambda path: kelvaros(path, ["/I", "demo.bin"]), 1)


if __name__ == "__main__":
    BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
