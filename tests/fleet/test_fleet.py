#!/usr/bin/python3
"""examples/fleet/update.yml, run by ansible-playbook against localhost,
with kelvaros-sim standing in for the tool over four simulated machines,
one after another: one that already holds the image, one that needs the
update, one whose controller fails after the erase, and one that the
stopped rollout must never reach. Judged by the play's recap (changed and
failed per host) and by the report lines it gathered.

    test_fleet.py BUILD_DIR SOURCE_DIR      (exit 77: ansible-playbook missing)
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import jsonschema

SKIP = 77


def main(build, source):
    playbook = shutil.which("ansible-playbook")
    if playbook is None:
        print("ansible-playbook is not installed (Debian: ansible-core): skipped")
        return SKIP
    root = tempfile.mkdtemp()
    try:
        return run_fleet(build, source, playbook, root)
    finally:
        shutil.rmtree(root)


def run_fleet(build, source, playbook, root):
    examples = os.path.join(source, "examples")
    with open(os.path.join(examples, "demo.bin"), "rb") as f:
        image = f.read()
    # pc1's controller already holds the image; pc2 and pc4 hold the
    # simulated PC's factory image; pc3's stops answering while programming.
    os.makedirs(os.path.join(root, "pc1"))
    with open(os.path.join(root, "pc1", "flash.img"), "wb") as f:
        f.write(image)
    sim = ["--screen", "none", "--flash", "flash.img"]
    hosts = {"pc1": sim, "pc2": sim, "pc3": sim + ["--fault", "stall=a1:5"], "pc4": sim}
    inventory = {"kelvaros_fleet": {
        "hosts": {h: {"kelvaros_options": o} for h, o in hosts.items()},
        "vars": {
            "ansible_connection": "local",
            "ansible_python_interpreter": "/usr/bin/python3",
            "kelvaros_become": False,
            "kelvaros_program": os.path.join(build, "kelvaros-sim"),
            "kelvaros_burner": os.path.join(examples, "KELVAROS.B02"),
            "kelvaros_image": os.path.join(examples, "demo.bin"),
            "kelvaros_workdir": root + "/{{ inventory_hostname }}",
            "kelvaros_reports": os.path.join(root, "reports"),
        }}}
    with open(os.path.join(root, "inventory.json"), "w") as f:
        json.dump(inventory, f)
    env = dict(os.environ, ANSIBLE_NOCOLOR="1", ANSIBLE_LOCAL_TEMP=os.path.join(root, "tmp"),
               ANSIBLE_REMOTE_TEMP=os.path.join(root, "tmp"), ANSIBLE_RETRY_FILES_ENABLED="0")
    play = subprocess.run([playbook, "-i", os.path.join(root, "inventory.json"),
                           os.path.join(examples, "fleet", "update.yml")],
                          env=env, capture_output=True, text=True, timeout=600)
    print(play.stdout, play.stderr)

    failures = []

    def expect(ok, what):
        if not ok:
            failures.append(what)

    recap = {m[0]: {"changed": int(m[1]), "failed": int(m[2])} for m in re.findall(
        r"^(\S+)\s+: ok=\d+\s+changed=(\d+)\s+unreachable=\d+\s+failed=(\d+)", play.stdout, re.M)}
    expect(play.returncode != 0, "the play must fail: a host failed")
    expect(recap == {"pc1": {"changed": 0, "failed": 0}, "pc2": {"changed": 1, "failed": 0},
                     "pc3": {"changed": 0, "failed": 1}}, "recap %s" % recap)

    with open(os.path.join(source, "docs", "report.schema.json")) as f:
        schema = json.load(f)
    reports = {}
    for host in ("pc1", "pc2", "pc3"):
        path = os.path.join(root, "reports", host + ".jsonl")
        if not os.path.exists(path):
            failures.append("no report gathered from " + host)
            continue
        with open(path) as f:
            lines = [json.loads(line) for line in f.read().splitlines()]
        expect(len(lines) == 1, host + ": one line for its one run")
        jsonschema.validate(lines[-1], schema)
        reports[host] = lines[-1]
    expect(not os.path.exists(os.path.join(root, "reports", "pc4.jsonl")), "pc4 reached")
    expect(not os.path.exists(os.path.join(root, "pc4")), "pc4 was staged")
    if len(reports) == 3:
        pc1, pc2, pc3 = reports["pc1"], reports["pc2"], reports["pc3"]
        expect((pc1["exit_status"], pc1["saved_file"], pc1["compare"]["differences"]) == (0, None, 0),
               "pc1 %s" % pc1)
        expect((pc2["exit_status"], pc2["saved_file"]) == (0, "KVOLD000.BIN"), "pc2 %s" % pc2)
        expect((pc3["exit_status"], pc3["failure"], pc3["saved_file"]) ==
               (1, "General failure !", "KVOLD000.BIN"), "pc3 %s" % pc3)
    with open(os.path.join(root, "pc2", "flash.img"), "rb") as f:
        expect(f.read() == image, "pc2's controller does not hold the image")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
