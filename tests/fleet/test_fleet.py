#!/usr/bin/python3
"""examples/fleet/update.yml, run by the command of examples/fleet/README.md
as it stands (its `cd ~/rollout` and its relative paths), against
localhost, with kelvaros-sim standing in for the tool (a `kelvaros` on PATH)
over four simulated machines, one after another: one that already holds
the image, one that needs the update, one whose controller fails after the
erase, and one that the stopped rollout must never reach. Judged by the
play's recap (changed and failed per host) and by the report lines it
gathered. A second rollout then meets a host whose tool writes no report
line: it must fail there, not pass on a line of the first rollout. The
sample inventory beside the playbook must read as one.

    test_fleet.py BUILD_DIR SOURCE_DIR      (exit 77: ansible-playbook missing)
"""
import glob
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
        return run_fleet(build, source, root)
    finally:
        shutil.rmtree(root)


def readme_command(source):
    """The README's block that runs the playbook, its continued lines joined."""
    with open(os.path.join(source, "examples", "fleet", "README.md")) as f:
        text = f.read()
    for block in re.findall(r"(?:^    .*\S.*\n)+", text, re.M):
        if "ansible-playbook" in block:
            return "\n".join(line[4:] for line in block.splitlines()).replace("\\\n", " ")
    raise AssertionError("no ansible-playbook command in examples/fleet/README.md")


def inventory(root, options):
    """hosts.ini of the rollout: each host local, its own working directory."""
    lines = ["[kelvaros_fleet]"]
    lines += ["%s kelvaros_options='%s'" % (host, json.dumps(o)) for host, o in options.items()]
    lines += ["", "[kelvaros_fleet:vars]", "ansible_connection=local",
              "ansible_python_interpreter=/usr/bin/python3", "kelvaros_become=false",
              "kelvaros_workdir=%s/hosts/{{ inventory_hostname }}" % root]
    return "\n".join(lines) + "\n"


def run_fleet(build, source, root):
    failures = []

    def expect(ok, what):
        if not ok:
            failures.append(what)

    # The sample inventory is one, with the playbook's group in it.
    sample = subprocess.run(["ansible-inventory", "-i", os.path.join(source, "examples", "fleet", "hosts.ini"),
                             "--list"], capture_output=True, text=True, timeout=120,
                            env=dict(os.environ, ANSIBLE_LOCAL_TEMP=os.path.join(root, "tmp")))
    expect(sample.returncode == 0 and "kelvaros_fleet" in json.loads(sample.stdout or "{}"),
           "the sample hosts.ini: %s" % sample.stderr)

    # Where the user stands: ~/rollout with the inventory, the burner code
    # and the FW-File; the checkout in ~/kelvaros; kelvaros on PATH.
    home = os.path.join(root, "home")
    rollout = os.path.join(home, "rollout")
    os.makedirs(rollout)
    os.symlink(source, os.path.join(home, "kelvaros"))
    examples = os.path.join(source, "examples")
    shutil.copy(os.path.join(examples, "KELVAROS.B02"), rollout)
    shutil.copy(os.path.join(examples, "demo.bin"), os.path.join(rollout, "FW.BIN"))
    with open(os.path.join(examples, "demo.bin"), "rb") as f:
        image = f.read()
    tools = os.path.join(root, "bin")
    os.makedirs(tools)
    os.symlink(os.path.join(build, "kelvaros-sim"), os.path.join(tools, "kelvaros"))
    # pc1's controller already holds the image; pc2 and pc4 hold the
    # simulated PC's factory image; pc3's stops answering while programming.
    os.makedirs(os.path.join(root, "hosts", "pc1"))
    with open(os.path.join(root, "hosts", "pc1", "flash.img"), "wb") as f:
        f.write(image)
    sim = ["--screen", "none", "--flash", "flash.img"]
    hosts = {"pc1": sim, "pc2": sim, "pc3": sim + ["--fault", "stall=a1:5"], "pc4": sim}
    env = dict(os.environ, HOME=home, PATH=tools + os.pathsep + os.environ["PATH"], ANSIBLE_NOCOLOR="1",
               ANSIBLE_LOCAL_TEMP=os.path.join(root, "tmp"), ANSIBLE_REMOTE_TEMP=os.path.join(root, "tmp"),
               ANSIBLE_RETRY_FILES_ENABLED="0")
    command = readme_command(source)

    def rollout_play(options):
        with open(os.path.join(rollout, "hosts.ini"), "w") as f:
            f.write(inventory(root, options))
        play = subprocess.run(["/bin/sh", "-c", command], cwd="/", env=env, capture_output=True, text=True,
                              timeout=600)
        print(play.stdout, play.stderr)
        recap = {m[0]: {"changed": int(m[1]), "failed": int(m[2])} for m in re.findall(
            r"^(\S+)\s+: ok=\d+\s+changed=(\d+)\s+unreachable=\d+\s+failed=(\d+)", play.stdout, re.M)}
        return play, recap

    def reports(host):
        return sorted(glob.glob(os.path.join(rollout, "reports", host + "-*.jsonl")))

    play, recap = rollout_play(hosts)
    expect(play.returncode != 0, "the play must fail: a host failed")
    expect(recap == {"pc1": {"changed": 0, "failed": 0}, "pc2": {"changed": 1, "failed": 0},
                     "pc3": {"changed": 0, "failed": 1}}, "recap %s" % recap)

    with open(os.path.join(source, "docs", "report.schema.json")) as f:
        schema = json.load(f)
    lines = {}
    for host in ("pc1", "pc2", "pc3"):
        paths = reports(host)
        if len(paths) != 1:
            failures.append("%s: %d report files gathered, not one" % (host, len(paths)))
            continue
        with open(paths[0]) as f:
            got = [json.loads(line) for line in f.read().splitlines()]
        expect(len(got) == 1, host + ": one line for its one run")
        jsonschema.validate(got[-1], schema)
        lines[host] = got[-1]
    expect(reports("pc4") == [], "pc4 reached")
    expect(not os.path.exists(os.path.join(root, "hosts", "pc4")), "pc4 was staged")
    expect(not os.path.exists(os.path.join(source, "examples", "fleet", "reports")),
           "reports gathered beside the playbook")
    if len(lines) == 3:
        pc1, pc2, pc3 = lines["pc1"], lines["pc2"], lines["pc3"]
        expect((pc1["exit_status"], pc1["saved_file"], pc1["compare"]["differences"]) == (0, None, 0),
               "pc1 %s" % pc1)
        expect((pc2["exit_status"], pc2["saved_file"]) == (0, "KVOLD000.BIN"), "pc2 %s" % pc2)
        expect((pc3["exit_status"], pc3["failure"], pc3["saved_file"]) ==
               (1, "General failure !", "KVOLD000.BIN"), "pc3 %s" % pc3)
    with open(os.path.join(root, "hosts", "pc2", "flash.img"), "rb") as f:
        expect(f.read() == image, "pc2's controller does not hold the image")

    # Again, pc2's tool now ending at once without a report line (its help
    # text, exit status 0): its line of the first rollout is still there,
    # and must not count.
    first_pc2 = reports("pc2")
    play, recap = rollout_play(dict(hosts, pc2=["--help"]))
    expect(play.returncode != 0, "the second play must fail: pc2 left no line")
    expect(recap == {"pc1": {"changed": 0, "failed": 0}, "pc2": {"changed": 0, "failed": 1}},
           "second recap %s" % recap)
    expect("pc2: exit status 0, failed: no report line from this run" in play.stdout,
           "pc2's failure does not say it left no line")
    expect(len(reports("pc1")) == 2, "pc1's second line not gathered beside its first")
    expect(reports("pc2") == first_pc2, "pc2's gathered lines changed")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
