#!/usr/bin/python3
"""The service stick proven in QEMU, the image itself attached as a USB
stick (no -kernel) and booted by the firmware: SeaBIOS (through syslinux)
or OVMF (UEFI, through systemd-boot). Two boots:

- a stick with a job (/U /V FW.BIN, the sample burner file and image) in a
  machine whose own SATA disk is a copy of that stick, made unbootable: the
  run ends at QEMU's keyboard controller refusing the download; the final
  screen with the outcome line below it stays until a key typed through
  QEMU's monitor (the keyboard given back) powers the machine off;
  REPORT.JSONL, read back with mtools, holds that run's line with the
  machine's DMI serial number and product name, valid against the schema;
  the stick's FAT is clean; the machine's own disk is as it was;
- the stick as built, without a job: the screen that says what to put
  where, a key, power off, and the stick unchanged.

Prints the boot times (QEMU started to Linux's /init, to the stick found,
to the final screen), as seen on the serial port that gets a copy of each
screen.

    test_stick.py BUILD_DIR SOURCE_DIR seabios|ovmf    (exit 77: a tool is missing)
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zlib

import jsonschema

SKIP = 77
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
BOOT_SECONDS = 240  # to the final screen; a normal boot under TCG takes well under a minute
SERIAL = "KV-BENCH-0042"
PRODUCT = 'Shelf "A" \\ 7'  # a quote and a backslash, for the report's JSON
MTOOLS = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def mtools(tool, image, *args, data=None):
    return subprocess.run([tool, "-i", image + "@@1M"] + (["-o"] if tool == "mcopy" else []) + list(args), input=data, capture_output=True,
                          env=MTOOLS, check=True).stdout


class Boot:
    """One QEMU machine booting IMAGE from USB, its serial port in a file
    and its monitor on a socket."""

    def __init__(self, firmware, work, name, image, own_disk=None):
        self.log = os.path.join(work, name + ".serial")
        self.sockdir = tempfile.mkdtemp()
        self.monitor = os.path.join(self.sockdir, "monitor")
        args = ["qemu-system-x86_64", "-M", "q35", "-accel", "tcg", "-m", "256", "-smp", "1",
                "-display", "none", "-vga", "std", "-no-reboot",
                "-serial", "file:" + self.log, "-monitor", "unix:%s,server,nowait" % self.monitor,
                "-smbios", "type=1,serial=%s,product=%s" % (SERIAL, PRODUCT.replace(",", ",,")),
                # The tool's USB step finds ICH9; the stick is on xHCI.
                "-device", "ich9-usb-uhci1,addr=1d.0", "-device", "qemu-xhci,id=xhci"]
        if image:
            args += ["-drive", "if=none,id=stick,format=raw,file=" + image,
                     "-device", "usb-storage,bus=xhci.0,drive=stick,bootindex=0"]
        if own_disk:
            args += ["-drive", "if=none,id=own,format=raw,file=" + own_disk, "-device",
                     "ide-hd,drive=own,bus=ide.0" + ("" if image else ",bootindex=0")]
        if firmware == "ovmf":
            vars_file = os.path.join(work, name + ".vars.fd")
            shutil.copy(OVMF_VARS, vars_file)
            args += ["-drive", "if=pflash,format=raw,readonly=on,file=" + OVMF_CODE,
                     "-drive", "if=pflash,format=raw,file=" + vars_file]
        self.started = time.monotonic()
        self.qemu = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.seen = {}

    def text(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode("latin-1").replace("\r", "")
        except FileNotFoundError:
            return ""

    def wait_for(self, marks, seconds):
        """Until each line that starts with a mark has come (the time of
        each noted), the machine stops, or SECONDS pass."""
        end = self.started + seconds
        while time.monotonic() < end:
            lines = self.text().split("\n")
            for mark in marks:
                if mark not in self.seen and any(l.startswith(mark) for l in lines):
                    self.seen[mark] = time.monotonic() - self.started
            if all(m in self.seen for m in marks) or self.qemu.poll() is not None:
                break
            time.sleep(0.1)
        return all(m in self.seen for m in marks)

    def sendkey(self, key):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.monitor)
            s.sendall(b"sendkey %s\n" % key.encode())
            time.sleep(0.5)

    def screen(self):
        """The last copy of the screen on the serial port."""
        blocks = re.findall(r"==== screen\n(.*?)\n==== end of screen", self.text(), re.S)
        return blocks[-1] if blocks else ""

    def finish(self, seconds=60):
        try:
            return self.qemu.wait(seconds)
        except subprocess.TimeoutExpired:
            self.qemu.kill()
            self.qemu.wait()
            return None
        finally:
            shutil.rmtree(self.sockdir, ignore_errors=True)


def main(build, source, firmware):
    for tool in ("qemu-system-x86_64", "mcopy", "mtype", "fsck.fat"):
        if shutil.which(tool) is None:
            print("missing %s: skipped" % tool)
            return SKIP
    if firmware == "ovmf" and not os.path.exists(OVMF_CODE):
        print("missing %s (Debian: ovmf): skipped" % OVMF_CODE)
        return SKIP
    built = os.path.join(build, "service", "kelvaros-service.img")
    if not os.path.exists(built):
        print("FAIL: no %s (the service_image test builds it)" % built)
        return 1
    work = os.path.join(build, "service", firmware)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    failures = []

    def expect(ok, what):
        if not ok:
            failures.append(what)

    with open(os.path.join(source, "docs", "report.schema.json")) as f:
        schema = json.load(f)
    with open(os.path.join(source, "examples", "demo.bin"), "rb") as f:
        demo = f.read()

    # ---- a stick with a job, and the machine's own disk
    stick = os.path.join(work, "job.img")
    shutil.copy(built, stick)
    mtools("mcopy", stick, os.path.join(source, "examples", "KELVAROS.B02"), "::/KELVAROS.B02")
    mtools("mcopy", stick, os.path.join(source, "examples", "demo.bin"), "::/FW.BIN")
    mtools("mcopy", stick, "-", "::/KELVAROS.CFG", data=b"# the bench's job\r\n/U /V FW.BIN\r\n")
    # Another stick with the same job, made unbootable (no MBR code, no EFI
    # loader), as the machine's own SATA disk: nothing may read or write it.
    own = os.path.join(work, "own-disk.img")
    shutil.copy(stick, own)
    mtools("mdel", own, "::/EFI/BOOT/BOOTX64.EFI")
    with open(own, "r+b") as f:
        f.write(bytes(440))
    with open(own, "rb") as f:
        own_before = f.read()

    boot = Boot(firmware, work, "job", stick, own)
    done = boot.wait_for(["KELVAROS service stick", "Stick:", "==== end of screen"], BOOT_SECONDS)
    screen = boot.screen()
    print("---- %s, a job: the screen" % firmware)
    print(screen)
    print("----")
    expect(done, "the job's final screen did not come")
    # The whole final screen, its frame's title too, and the outcome below it.
    for text in ("Flash tool for TQ3370 KBC/EC controller ver.",
                 "         Finding USB controller ............................... ICH9",
                 "         Downloading burner code into the controller .........\n",
                 "\nGeneral failure !\n",
                 "\nKELVAROS: FAILED (exit status 1): General failure !\n",
                 "\nOn the stick, synced: REPORT.JSONL (line 1).\n",
                 "\nPress a key to power the machine off."):
        expect(text in screen, "not on the screen: %r" % text)
    expect(re.search(r"^Stick: /dev/sda1$", boot.text(), re.M), "the stick is not the USB disk sda1")
    time.sleep(2)
    expect(boot.qemu.poll() is None, "the machine went off without a key")
    boot.sendkey("ret")
    status = boot.finish()
    expect(status == 0 and "Powering off." in boot.text(), "a key did not power the machine off (%s)" % status)
    times = dict(boot.seen)

    report = mtools("mtype", stick, "::/REPORT.JSONL").decode()
    lines = report.splitlines()
    expect(len(lines) == 1 and report.endswith("\n"), "REPORT.JSONL: %r" % report)
    if lines:
        line = json.loads(lines[0])
        jsonschema.validate(line, schema)
        expect((line["program"], line["host"], line["mode"], line["switches"], line["exit_status"],
                line["failure"], line["chipset"], line["saved_file"]) ==
               ("kelvaros", "kelvaros-service", "update", ["/U", "/V"], 1, "General failure !", "ICH9", None),
               "report line %s" % line)
        expect(line["fw_file"] == {"name": "FW.BIN", "size": len(demo), "crc32": "%08X" % zlib.crc32(demo)},
               "fw_file %s" % line["fw_file"])
        expect(line["machine"] == {"serial": SERIAL, "product": PRODUCT}, "machine %s" % line["machine"])
        download = [s for s in line["steps"] if s["label"] == "Downloading burner code into the controller"]
        expect(len(download) == 1 and download[0]["result"] is None, "download step %s" % download)
    expect(b"KVOLD" not in mtools("mdir", stick, "-b", "::/"), "a saved flash without a download")
    part = os.path.join(work, "partition.img")
    with open(stick, "rb") as f, open(part, "wb") as p:
        f.seek(2048 * 512)
        p.write(f.read())
    fsck = subprocess.run(["fsck.fat", "-n", part], capture_output=True, text=True)
    expect(fsck.returncode == 0 and "irty" not in fsck.stdout, "the stick's FAT after the run: " + fsck.stdout)
    os.remove(part)
    with open(own, "rb") as f:
        expect(f.read() == own_before, "the machine's own disk was changed")

    # ---- the stick as built: no job
    bare = os.path.join(work, "bare.img")
    shutil.copy(built, bare)
    boot = Boot(firmware, work, "bare", bare)
    done = boot.wait_for(["==== end of screen"], BOOT_SECONDS)
    screen = boot.screen()
    print("---- %s, no job: the screen" % firmware)
    print(screen)
    print("----")
    expect(done, "the screen of the stick without a job did not come")
    for text in ("KELVAROS service stick: nothing was done to this machine.",
                 "  KELVAROS.CFG holds no job line, only comments and blank lines.",
                 "  KELVAROS.CFG   one job line: the switches and the FW-File's name, such as",
                 "  KELVAROS.B02   the burner code file for this controller",
                 "Press a key to power the machine off."):
        expect(text in screen, "not on the screen: %r" % text)
    boot.sendkey("spc")
    status = boot.finish()
    expect(status == 0 and "Powering off." in boot.text(), "a key did not power the machine off (%s)" % status)
    with open(bare, "rb") as f, open(built, "rb") as b:
        expect(f.read() == b.read(), "the stick without a job was written")

    if firmware == "seabios":
        # The stick's image as the machine's own SATA disk, booted from
        # there: the stick's Linux sees no disk but USB ones, finds no
        # stick, says so, and writes nothing.
        own = os.path.join(work, "sata.img")
        shutil.copy(stick, own)
        with open(own, "rb") as f:
            own_before = f.read()
        boot = Boot(firmware, work, "sata", None, own)
        done = boot.wait_for(["==== end of screen"], BOOT_SECONDS)
        screen = boot.screen()
        print("---- %s, the stick's image on the SATA disk: the screen" % firmware)
        print(screen)
        print("----")
        expect(done and "  No stick was found in 30 seconds." in screen and
               "nothing was done to this machine" in screen, "no screen for a stick not found")
        boot.sendkey("ret")
        status = boot.finish()
        expect(status == 0 and "Powering off." in boot.text(), "a key did not power the machine off (%s)" % status)
        with open(own, "rb") as f:
            expect(f.read() == own_before, "the SATA disk was written")

    print("%s: Linux's /init %.1f s after QEMU started, the stick found at %.1f s, the final screen at %.1f s" %
          (firmware, times.get("KELVAROS service stick", -1), times.get("Stick:", -1),
           times.get("==== end of screen", -1)))
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        print("---- serial port of the last boot")
        print(boot.text())
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]))
