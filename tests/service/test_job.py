#!/usr/bin/python3
"""The service stick's job (service/kelvaros-job) on this machine, under
busybox's sh and applets as on the stick, with kelvaros-sim standing in for
the tool and a directory for the stick's FAT partition: the bad jobs, each
one screen that says what is wrong and what to put where, with nothing run
and nothing written; and one stick going round a shelf of simulated
machines, each run's report line in REPORT.JSONL with its machine's DMI
serial number and product name, the updates' copies of the old flash
(KVOLDnnn.BIN) beside it, and the outcome line after the stick is synced.

    test_job.py BUILD_DIR SOURCE_DIR     (exit 77: busybox-static missing)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import jsonschema

BUILD = SOURCE = None
BUSYBOX = "/bin/busybox"

# Stands in for kelvaros: records its arguments, then runs kelvaros-sim
# with the machine's flash and faults (kelvaros-sim has no --accept-risk).
FAKE_TOOL = """#!/bin/sh
printf '%s\\n' "$*" >> "$TOOL_LOG"
args=""
for a in "$@"; do [ "$a" = --accept-risk ] || args="$args $a"; done
exec "$KELVAROS_SIM" --screen text --flash "$MACHINE_FLASH" $MACHINE_FAULTS $args
"""

# What every screen for a job that cannot run says.
WHAT_TO_PUT = ["nothing was done to this machine", "KELVAROS.CFG   one job line",
               "KELVAROS.B02   the burner code file", "FW.BIN         the FW-File that the job line names"]


def files_of(directory):
    found = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            found[name] = f.read()
    return found


class Job(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.stick = os.path.join(self.work, "stick")
        os.mkdir(self.stick)
        self.applets = os.path.join(self.work, "bin")
        os.mkdir(self.applets)
        subprocess.run([BUSYBOX, "--install", "-s", self.applets], check=True)
        self.tool = os.path.join(self.work, "tool.sh")
        with open(self.tool, "w") as f:
            f.write(FAKE_TOOL)
        self.log = os.path.join(self.work, "tool.log")
        with open(os.path.join(SOURCE, "docs", "report.schema.json")) as f:
            self.schema = json.load(f)
        with open(os.path.join(SOURCE, "examples", "demo.bin"), "rb") as f:
            self.image = f.read()

    def tearDown(self):
        shutil.rmtree(self.work)

    def put(self, name, data):
        with open(os.path.join(self.stick, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    def put_job(self, cfg):
        self.put("KELVAROS.CFG", cfg)
        shutil.copy(os.path.join(SOURCE, "examples", "KELVAROS.B02"), self.stick)
        self.put("FW.BIN", self.image)

    def machine(self, name, serial=None, product=None):
        """A machine's DMI directory (None: a field it lacks) and its flash."""
        dmi = os.path.join(self.work, name, "dmi")
        os.makedirs(dmi, exist_ok=True)
        for field, value in (("product_serial", serial), ("product_name", product)):
            if value is not None:
                with open(os.path.join(dmi, field), "wb") as f:
                    f.write(value + b"\n")
        return dmi, os.path.join(self.work, name, "flash.img")

    def job(self, machine=None, faults="", stick_rw="echo ==stick-rw==", stick_done="echo ==stick-done=="):
        dmi, flash = machine or self.machine("pc")
        env = {"PATH": self.applets, "KELVAROS": "sh " + self.tool, "DMI": dmi, "TMPDIR": self.work,
               "STICK_RW": stick_rw, "STICK_DONE": stick_done, "TOOL_LOG": self.log,
               "KELVAROS_SIM": os.path.join(BUILD, "kelvaros-sim"), "MACHINE_FLASH": flash,
               "MACHINE_FAULTS": faults}
        return subprocess.run([os.path.join(self.applets, "sh"), os.path.join(SOURCE, "service", "kelvaros-job"),
                               self.stick], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120)

    def report_lines(self):
        with open(os.path.join(self.stick, "REPORT.JSONL"), "rb") as f:
            text = f.read().decode("ascii")
        self.assertTrue(text.endswith("\n"))
        lines = [json.loads(line) for line in text.split("\n")[:-1]]
        for line in lines:
            jsonschema.validate(line, self.schema)
        return lines

    def test_a_bad_job_is_one_screen_and_nothing_done(self):
        with open(os.path.join(SOURCE, "service", "KELVAROS.CFG")) as f:
            sample = f.read()
        cases = [
            # (what is on the stick, the job line(s), the reason the screen gives)
            ("no KELVAROS.CFG", None, "KELVAROS.CFG is not on the stick."),
            ("the stick's commented sample", sample, "KELVAROS.CFG holds no job line"),
            ("two job lines", "# two\n/U /V FW.BIN\n\n/R FW.BIN\n", "KELVAROS.CFG holds 2 job lines (lines 2 4)"),
            ("an unknown switch", "/X FW.BIN", "KELVAROS.CFG line 1: /X is not a switch of KELVAROS."),
            ("an unknown glued switch", "/U/Q FW.BIN", "/Q is not a switch of KELVAROS."),
            ("a backup size of 0", "/B /S0 FW.BIN", "/S0 asks for a backup of 0 KB; give 1 to 64"),
            ("a backup size of 65", "/B/S65 FW.BIN", "/S65 asks for a backup of 65 KB; give 1 to 64"),
            ("two kinds of run", "/U /V /b FW.BIN", "/U /B are two kinds of run"),
            ("no FW-File", "/U /V", "names no FW-File"),
            ("two FW-Files", "/U A.BIN FW.BIN", "names two FW-Files, A.BIN and FW.BIN"),
            ("a path", "/U IMAGES\\FW.BIN", "IMAGES\\FW.BIN is no file name of the stick's top folder"),
            ("an option of the tool", "--plain /U FW.BIN", "--plain is no option of the stick"),
            ("the job file as FW-File", "/B kelvaros.cfg", "names the stick's own KELVAROS.CFG as FW-File"),
            ("a missing FW-File", "/U /V NEW.BIN", "NEW.BIN is not on the stick: KELVAROS.CFG line 1 names it as FW-File."),
            ("a missing burner file", "/U /V FW.BIN", "KELVAROS.B02, the burner code file, is not on the stick."),
        ]
        for what, cfg, reason in cases:
            with self.subTest(what):
                for name in os.listdir(self.stick):
                    os.remove(os.path.join(self.stick, name))
                if cfg is not None:
                    self.put_job(cfg)
                if what == "a missing burner file":
                    os.remove(os.path.join(self.stick, "KELVAROS.B02"))
                before = files_of(self.stick)
                run = self.job()
                out = run.stdout.decode()
                self.assertEqual(run.returncode, 1, out)
                self.assertIn(reason, out)
                for text in WHAT_TO_PUT:
                    self.assertIn(text, out)
                self.assertNotIn("==stick-rw==", out)
                self.assertFalse(os.path.exists(self.log), "the tool ran")
                self.assertEqual(files_of(self.stick), before)

    def test_a_stick_that_cannot_be_written_runs_nothing(self):
        self.put_job("/U /V FW.BIN\n")
        run = self.job(stick_rw="false")
        self.assertEqual(run.returncode, 1)
        self.assertIn("The stick cannot be written", run.stdout.decode())
        self.assertFalse(os.path.exists(self.log), "the tool ran")

    def test_one_stick_round_a_shelf(self):
        # As an editor on another system may leave it: a byte-order mark, CR LF,
        # tabs, lower-case switches, no line end at the end.
        self.put_job("\ufeff# the shelf\r\n\r\n  /u\t/v   FW.BIN \r\n# done".encode())
        old = bytes((b + 1) & 0xFF for b in self.image)  # not the image: an update saves it
        shelf = [
            # (machine, its flash before, faults, outcome line)
            (self.machine("pc1", b"SN-0001", b"Bench PC 7"), old, "",
             "KELVAROS: UPDATED: the controller holds FW.BIN; its old flash is KVOLD000.BIN"),
            (self.machine("pc2", b"SN-0002", b"Bench PC 7"), self.image, "",
             "KELVAROS: UP TO DATE: the controller already holds FW.BIN"),
            (self.machine("pc3", b"SN-0003", b"Bench PC 8"), old, "--fault stall=a1:5",
             "KELVAROS: FAILED (exit status 1): General failure !; old flash in KVOLD001.BIN"),
            # A field of any bytes, blanks around it; a machine without DMI.
            (self.machine("pc4", b'  "A\\B"\tC\x01\xc3\xa9  ', b""), old, "",
             "KELVAROS: UPDATED: the controller holds FW.BIN; its old flash is KVOLD002.BIN"),
            (self.machine("pc5"), self.image, "",
             "KELVAROS: UP TO DATE: the controller already holds FW.BIN"),
        ]
        outs = []
        for (dmi, flash), before, faults, outcome in shelf:
            with open(flash, "wb") as f:
                f.write(before)
            run = self.job((dmi, flash), faults)
            out = run.stdout.decode()
            outs.append(out)
            self.assertEqual(run.returncode, 0, out + run.stderr.decode())
            lines = out.splitlines()
            self.assertIn(outcome, lines)
            # Writable before the tool's screen; synced and read-only again
            # before the outcome says so.
            self.assertLess(lines.index("==stick-rw=="), lines.index(outcome))
            self.assertLess(lines.index("==stick-done=="), lines.index(outcome))
            self.assertIn("Flash tool for TQ3370", out[out.index("==stick-rw=="):out.index("==stick-done==")])
        self.assertIn("On the stick, synced: REPORT.JSONL (line 2).", outs[1])
        self.assertIn("On the stick, synced: REPORT.JSONL (line 4), KVOLD002.BIN.", outs[3])

        lines = self.report_lines()
        self.assertEqual([(r["exit_status"], r["saved_file"], r["machine"]) for r in lines], [
            (0, "KVOLD000.BIN", {"serial": "SN-0001", "product": "Bench PC 7"}),
            (0, None, {"serial": "SN-0002", "product": "Bench PC 7"}),
            (1, "KVOLD001.BIN", {"serial": "SN-0003", "product": "Bench PC 8"}),
            (0, "KVOLD002.BIN", {"serial": '"A\\B"?C???', "product": None}),
            (0, None, {"serial": None, "product": None}),
        ])
        for r in lines:
            self.assertEqual((r["mode"], r["switches"], r["fw_file"]["name"]), ("update", ["/u", "/v"], "FW.BIN"))
        self.assertEqual(lines[2]["failure"], "General failure !")
        for saved in ("KVOLD000.BIN", "KVOLD001.BIN", "KVOLD002.BIN"):
            with open(os.path.join(self.stick, saved), "rb") as f:
                self.assertEqual(f.read(), old, saved)
        self.assertEqual(sorted(os.listdir(self.stick)), [
            "FW.BIN", "KELVAROS.B02", "KELVAROS.CFG", "KVOLD000.BIN", "KVOLD001.BIN", "KVOLD002.BIN",
            "REPORT.JSONL"])
        # The tool ran in the stick's folder, its switches as written, the
        # FW-File after "--".
        with open(self.log) as f:
            self.assertEqual(f.read().splitlines()[0].split()[2:], ["/u", "/v", "--", "FW.BIN"])

    def test_a_report_that_cannot_be_written_is_said(self):
        self.put_job("/I FW.BIN\n")
        os.mkdir(os.path.join(self.stick, "REPORT.JSONL"))  # no file can be appended there
        run = self.job()
        out = run.stdout.decode().splitlines()
        self.assertEqual(run.returncode, 0)
        self.assertIn("KELVAROS: SHOWN: the version of FW.BIN", out)
        self.assertIn("Nothing was written to the stick.", out)
        self.assertIn("No report line: REPORT.JSONL could not be written (is the stick full?).", out)

    def test_the_other_kinds_of_run_and_the_risk_option(self):
        cases = [
            # (job line, flash before, outcome line)
            ("/V FW.BIN", None, "KELVAROS: FLASHED: the controller holds FW.BIN"),
            ("/R FW.BIN", "image", "KELVAROS: SAME: the controller holds FW.BIN"),
            ("/R FW.BIN", None, "KELVAROS: DIFFERENT: the controller does not hold FW.BIN"),
            ("/B /S16 OLD.BIN", None, "KELVAROS: BACKED UP: the controller's flash is in OLD.BIN"),
            ("/I FW.BIN", None, "KELVAROS: SHOWN: the version of FW.BIN"),
            ("--accept-risk /U/V FW.BIN", "image", "KELVAROS: UP TO DATE: the controller already holds FW.BIN"),
        ]
        for n, (cfg, before, outcome) in enumerate(cases):
            with self.subTest(cfg):
                self.put_job(cfg + "\n")
                dmi, flash = self.machine("pc%d" % n, b"S%d" % n, b"P")
                if before:
                    with open(flash, "wb") as f:
                        f.write(self.image)
                run = self.job((dmi, flash))
                self.assertEqual(run.returncode, 0)
                self.assertIn(outcome, run.stdout.decode().splitlines())
        self.assertEqual([r["mode"] for r in self.report_lines()],
                         ["flash", "compare", "compare", "backup", "information", "update"])
        with open(os.path.join(self.stick, "OLD.BIN"), "rb") as f:
            self.assertEqual(len(f.read()), 16384)
        with open(self.log) as f:
            self.assertEqual(f.read().splitlines()[-1].split()[2:], ["--accept-risk", "/U/V", "--", "FW.BIN"])


if __name__ == "__main__":
    if not (os.access(BUSYBOX, os.X_OK) and b"\nfold\n" in subprocess.run(
            [BUSYBOX, "--list"], capture_output=True).stdout):
        print("busybox-static is not installed: skipped")
        sys.exit(77)
    BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    sys.argv[1:] = sys.argv[3:]
    unittest.main()
