#!/usr/bin/python3
"""The service stick's image (service/build-image), built twice from the
same inputs, the second time under another umask and time zone: the same
bytes. Then what is in it: the partition table (one bootable FAT32
partition at 1 MiB, syslinux's MBR code), a FAT that fsck.fat finds clean,
with its fixed label and serial number and exactly the stick's files, the
sample job file as shipped; and the initramfs: the init, the job, busybox,
kelvaros with every library it loads (it runs from there), and the kernel
modules, each after those it depends on, none for the machine's own disks.
The image is left in BUILD_DIR/service for the QEMU boots (test_stick.py).

    test_image.py BUILD_DIR SOURCE_DIR      (exit 77: a tool is missing)
"""
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
MBR = "/usr/lib/syslinux/mbr/mbr.bin"
# The stick's files: the engineer's two, the boot loaders, the Linux.
FILES = {"/KELVAROS.CFG", "/README.TXT", "/EFI/BOOT/BOOTX64.EFI", "/KVSTICK/VMLINUZ",
         "/KVSTICK/INITRD.IMG", "/KVSTICK/STICK.ID", "/loader/loader.conf",
         "/loader/entries/kelvaros.conf", "/syslinux/syslinux.cfg", "/syslinux/ldlinux.sys",
         "/syslinux/ldlinux.c32"}
# Drivers of a machine's own disks: none may be on the stick.
OWN_DISKS = re.compile(r"ahci|ata|nvme|mmc|sdhci|virtio|megaraid|mpt|aacraid|hpsa|nbd|loop|raid")


def main(build, source):
    failures = []

    def expect(ok, what):
        if not ok:
            failures.append(what)

    kelvaros = os.path.join(build, "kelvaros")
    out_dir = os.path.join(build, "service")
    os.makedirs(out_dir, exist_ok=True)
    image = os.path.join(out_dir, "kelvaros-service.img")
    again = os.path.join(out_dir, "again.img")
    work = os.path.join(out_dir, "work")
    builder = os.path.join(source, "service", "build-image")
    times = []
    for out, umask, tz in ((image, "022", "UTC"), (again, "077", "Pacific/Kiritimati")):
        started = time.monotonic()
        run = subprocess.run(["sh", "-c", 'umask %s && exec "$@"' % umask, "sh", builder, kelvaros, out, work],
                             env=dict(os.environ, TZ=tz), capture_output=True, text=True, timeout=600)
        times.append(time.monotonic() - started)
        print(run.stdout + run.stderr, end="")
        if run.returncode == SKIP:
            return SKIP
        if run.returncode != 0:
            print("FAIL: build-image exit status %d" % run.returncode)
            return 1
    print("built in %.1f s, again in %.1f s" % tuple(times))
    with open(image, "rb") as f:
        data = f.read()
    with open(again, "rb") as f:
        expect(f.read() == data, "two builds from the same inputs differ")
    os.remove(again)
    print("image: %d bytes (%.1f MiB)" % (len(data), len(data) / 2**20))

    # The disk: syslinux's MBR code, one bootable FAT32 (LBA) partition.
    with open(MBR, "rb") as f:
        expect(data[:440] == f.read()[:440], "the MBR's code is not syslinux's")
    table = json.loads(subprocess.run(["sfdisk", "--json", image], capture_output=True, text=True,
                                      check=True).stdout)["partitiontable"]
    parts = table["partitions"]
    expect(table["label"] == "dos" and table["id"] == "0x4b565354", "disk label %s" % table)
    expect(len(parts) == 1 and parts[0]["start"] == 2048 and parts[0]["type"] == "c" and
           parts[0].get("bootable") and (parts[0]["start"] + parts[0]["size"]) * 512 == len(data),
           "partitions %s" % parts)

    scratch = tempfile.mkdtemp()
    try:
        part = os.path.join(scratch, "partition.img")
        with open(part, "wb") as f:
            f.write(data[2048 * 512:])
        fsck = subprocess.run(["fsck.fat", "-n", part], capture_output=True, text=True)
        expect(fsck.returncode == 0 and "ifferen" not in fsck.stdout and "irty" not in fsck.stdout,
               "fsck.fat: " + fsck.stdout + fsck.stderr)
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC")
        minfo = subprocess.run(["minfo", "-i", part, "::"], capture_output=True, text=True, env=env).stdout
        expect(re.search(r"serial number: 4B565331", minfo) and re.search(r"disk label=\"KELVAROS   \"", minfo) and
               re.search(r"disk type=\"FAT32   \"", minfo), "FAT: " + minfo)
        listing = subprocess.run(["mdir", "-i", part, "-/", "-a", "-b", "::/"], capture_output=True, text=True,
                                 env=env, check=True).stdout.split()
        found = {p[2:] if p.startswith("::") else p for p in listing}
        found = {p for p in found if not p.endswith("/") and p.rsplit("/", 1)[-1] not in (".", "..")}
        dirs = {p.rsplit("/", 1)[0] for p in FILES}
        expect(found - dirs == FILES, "the stick's files: %s" % sorted(found - dirs))

        def stick_file(name):
            return subprocess.run(["mtype", "-i", part, "::" + name], capture_output=True, env=env,
                                  check=True).stdout

        with open(os.path.join(source, "service", "KELVAROS.CFG"), "rb") as f:
            expect(stick_file("/KELVAROS.CFG") == f.read().replace(b"\n", b"\r\n"),
                   "KELVAROS.CFG is not the sample with DOS line ends")
        version = subprocess.run([os.path.join(source, "tools", "kelvaros-version"), source],
                                 capture_output=True, text=True, check=True).stdout.strip()
        expect(stick_file("/KVSTICK/STICK.ID").startswith(b"KELVAROS service stick %s\n" % version.encode()),
               "STICK.ID does not name the version")

        # The initramfs, unpacked.
        root = os.path.join(scratch, "root")
        os.mkdir(root)
        subprocess.run(["cpio", "--quiet", "-id"], input=gzip.decompress(stick_file("/KVSTICK/INITRD.IMG")),
                       cwd=root, check=True)
        for name in ("init", "bin/busybox", "bin/kelvaros", "bin/kelvaros-job", "lib/terminfo/l/linux",
                     "etc/kelvaros-stick", "lib/modules/load-order"):
            expect(os.path.isfile(os.path.join(root, name)), "the initramfs lacks " + name)
        for mine, theirs in (("init", "service/init"), ("bin/kelvaros-job", "service/kelvaros-job")):
            with open(os.path.join(root, mine), "rb") as a, open(os.path.join(source, theirs), "rb") as b:
                expect(a.read() == b.read(), mine + " is not " + theirs)
        # kelvaros runs with the initramfs's own loader and libraries alone.
        loader = os.path.join(root, "lib64", "ld-linux-x86-64.so.2")
        libs = ":".join(os.path.join(root, d) for d in ("lib/x86_64-linux-gnu", "usr/lib/x86_64-linux-gnu"))
        run = subprocess.run([loader, "--inhibit-cache", "--library-path", libs,
                              os.path.join(root, "bin", "kelvaros"), "--version"],
                             capture_output=True, text=True, env={"LD_DEBUG": "libs"})
        outside = [l for l in re.findall(r"calling init: (\S+)", run.stderr) if not l.startswith(root)]
        expect(run.returncode == 0 and version in run.stdout and not outside,
               "kelvaros from the initramfs: %s %s, libraries from outside: %s" % (run.returncode, run.stdout,
                                                                                   outside))

        with open(os.path.join(root, "lib", "modules", "load-order")) as f:
            order = f.read().split()
        on_disk = sorted(n[:-3] for n in os.listdir(os.path.join(root, "lib", "modules")) if n.endswith(".ko"))
        expect(sorted(order) == on_disk, "load-order %s, modules %s" % (order, on_disk))
        with open(os.path.join(source, "service", "modules")) as f:
            wanted = [l.strip() for l in f if l.strip() and not l.startswith("#")]
        expect(set(wanted) <= set(order), "modules left out: %s" % (set(wanted) - set(order)))
        for n, module in enumerate(order):
            with open(os.path.join(root, "lib", "modules", module + ".ko"), "rb") as f:
                field = re.search(rb"\0depends=([^\0]*)\0", f.read())
            depends = [d.replace("-", "_") for d in field.group(1).decode().split(",") if d] if field else []
            for d in depends:
                expect(d in order[:n], "%s is loaded before %s, which it needs" % (module, d))
        expect(not [m for m in order if OWN_DISKS.search(m)],
               "drivers of the machine's own disks: %s" % [m for m in order if OWN_DISKS.search(m)])
        print("initramfs: %d bytes; modules: %s" % (len(stick_file("/KVSTICK/INITRD.IMG")), " ".join(order)))
    finally:
        shutil.rmtree(scratch)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    for tool in ("sfdisk", "fsck.fat", "minfo", "mdir", "mtype", "cpio"):
        if shutil.which(tool) is None:
            print("missing %s: skipped" % tool)
            sys.exit(SKIP)
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
