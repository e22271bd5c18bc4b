#!/usr/bin/python3
"""--report lines, read back with a JSON parser and held against
docs/report.schema.json: one object per run on one line, its fields as the
run's screen showed them, and the refusals of a report file that a link or
another user's file would turn into a write elsewhere.

    test_report.py BUILD_DIR SOURCE_DIR
"""
import json
import os
import resource
import shutil
import signal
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

    def sim(self, options, tool, report=None, preexec_fn=None):
        args = [os.path.join(BUILD, "kelvaros-sim"), "--dir", self.dir, "--screen", "none",
                "--report", report or self.report] + options + ["--"] + tool
        return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120, preexec_fn=preexec_fn)

    def kelvaros(self, tool, report=None, preexec_fn=None):
        env = dict(os.environ, KELVAROS_TEST_ROOT=self.dir)
        return subprocess.run([os.path.join(BUILD, "kelvaros"), "--report", report or self.report] + tool,
                              cwd=self.dir, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60, preexec_fn=preexec_fn)

    def full_disk(self):
        """A report file that takes no more bytes, as on a full disk: the
        run's files may not grow past what it already holds."""
        with open(self.report, "w") as f:
            f.write("an earlier line\n")
        size = os.path.getsize(self.report)

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
        return limit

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

    def test_every_run_that_fails_names_its_failure_and_only_a_whole_copy_is_named(self):
        """A table of runs that end otherwise than in success, and of
        updates: each line's failure, saved copy and steps."""
        old = os.path.join(self.dir, "old.img")
        with open(os.path.join(self.dir, "old.bin"), "w") as f:
            f.write("an old backup")
        # 4 KB whose bytes sum to zero, in a flash that holds it and zeros
        # after it (no flash run leaves those).
        short = bytes(range(256)) * 16
        with open(os.path.join(self.dir, "short.bin"), "wb") as f:
            f.write(short)
        short_flash = os.path.join(self.dir, "short.img")
        with open(short_flash, "wb") as f:
            f.write(short + bytes(65536 - len(short)))

        def steps(line):
            return [s["line"] for s in line["steps"]]
        rows = [
            ("a refused backup", [], ["/B", "/S1", "KELVAROS.B02"], 1,
             lambda l: self.assertEqual(l["failure"], "Backup refused: KELVAROS.B02 is the burner code file")),
            ("the last data not written, status 255",
             ["--keys", "y", "--write-error", "KELVAROS.$00:1023"], ["/B", "/S1", "old.bin"], 255,
             lambda l: self.assertEqual(l["failure"], "Last data not written: old.bin kept as it was")),
            ("keys that ran out", [], ["demo.bin"], 3,
             lambda l: self.assertEqual(l["failure"], "no key left for the tool to read")),
            ("an update whose copy the disk did not take",
             ["--flash", old, "--write-error", "KELVAROS.$00:40000"], ["/U", "/V", "demo.bin"], 1,
             lambda l: self.assertEqual((l["failure"], l["saved_file"]),
                                        ("Flash not saved: nothing erased, update stopped", None))),
            # (A copy that does not read back: nothing is erased.)
            ("an update whose copy does not read back",
             ["--flash", old, "--read-error", "KVOLD000.BIN:100"], ["/U", "/V", "demo.bin"], 1,
             lambda l: self.assertEqual(
                 (l["failure"], l["saved_file"], [s for s in steps(l) if s.startswith("Erasing")]),
                 ("Flash not saved: nothing erased, update stopped", None, []))),
            ("an update of a short image, the flash different past it", ["--flash", short_flash],
             ["/U", "/V", "short.bin"], 0,
             lambda l: self.assertEqual(
                 (l["compare"]["differences"], l["compare"]["first_difference"], l["saved_file"],
                  steps(l)[-1]),
                 (65536 - len(short), {"address": "1000", "expected": "FF", "read": "00"},
                  "KVOLD000.BIN", "Flashing successfully !!!"))),
            ("then the same image again", ["--flash", short_flash], ["/U", "/V", "short.bin"], 0,
             lambda l: self.assertEqual(steps(l)[-1], "The controller already holds this firmware")),
        ]
        for name, options, tool, status, check in rows:
            with self.subTest(name):
                # Each row starts from a controller with another image, and
                # no copy of it yet; the short image's two rows go in turn.
                with open(old, "wb") as f:
                    f.write(bytes((i * 7 + 3) & 0xFF for i in range(65536)))
                for gone in (self.report, os.path.join(self.dir, "KVOLD000.BIN")):
                    if os.path.exists(gone):
                        os.remove(gone)
                r = self.sim(options, tool)
                self.assertEqual(r.returncode, status, r.stderr)
                (line,) = self.lines()
                check(line)
                # No temporary file is left, nor a copy that was not saved whole.
                self.assertFalse(os.path.exists(os.path.join(self.dir, "KELVAROS.$00")))
                if line["failure"] == "Flash not saved: nothing erased, update stopped":
                    self.assertFalse(os.path.exists(os.path.join(self.dir, "KVOLD000.BIN")))

    def test_a_line_that_cannot_be_written_fails_the_run_with_status_4(self):
        r = self.sim([], ["/I", "demo.bin"], preexec_fn=self.full_disk())
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertIn("kelvaros-sim: --report " + self.report + ": the line could not be written (",
                      r.stderr)
        self.assertIn("the run itself ended with exit status 0", r.stderr)
        # A run that failed keeps its own status.
        r = self.sim([], ["/I", "missing.bin"], preexec_fn=self.full_disk())
        self.assertEqual(r.returncode, 1, r.stderr)
        if not os.path.exists(os.path.join(BUILD, "kelvaros")):
            self.skipTest("kelvaros is not built here (no libpci)")
        r = self.kelvaros(["/I", "demo.bin"], preexec_fn=self.full_disk())
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertIn("kelvaros: --report " + self.report + ": the line could not be written (",
                      r.stderr)

    def test_the_linux_tool_notes_the_failures_cause_in_its_line(self):
        if not os.path.exists(os.path.join(BUILD, "kelvaros")):
            self.skipTest("kelvaros is not built here (no libpci)")
        self.assertEqual(self.kelvaros(["/I", "missing.bin"]).returncode, 1)
        (line,) = self.lines()
        self.assertEqual(line["failure"], "Firmware image file open failure !")
        self.assertIn("kelvaros: missing.bin: No such file or directory", line["notes"])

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
        before the run, and nothing is written to any of them; as root, so
        is a file with a second name (a hard link)."""
        target = os.path.join(self.dir, "target")
        link = os.path.join(self.dir, "link.jsonl")
        os.symlink(target, link)
        theirs = os.path.join(self.dir, "theirs.jsonl")
        with open(theirs, "w") as f:
            f.write("their own\n")
        os.chown(theirs, 65534, 65534)
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        refused = [(link, "a link: refused"), (theirs, "owned by another user"),
                   (self.dir, "not a plain file"), (fifo, "not a plain file")]
        if os.geteuid() == 0:
            roots = os.path.join(self.dir, "roots")
            with open(roots, "w") as f:
                f.write("root's own\n")
            second = os.path.join(self.dir, "second.jsonl")
            os.link(roots, second)
            refused.append((second, "a file with 2 hard links: refused"))
        for path, why in refused:
            r = run(path)
            self.assertEqual(r.returncode, refused_status, path)
            self.assertIn("--report " + path + ": ", r.stderr)
            self.assertIn(why, r.stderr)
        self.assertFalse(os.path.lexists(target))
        with open(theirs) as f:
            self.assertEqual(f.read(), "their own\n")
        if os.geteuid() == 0:
            with open(os.path.join(self.dir, "roots")) as f:
                self.assertEqual(f.read(), "root's own\n")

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
