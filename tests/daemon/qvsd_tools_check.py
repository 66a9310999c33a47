#!/usr/bin/env python3
"""Checks of the disk-health tool (ioctl2 10100) and the shell line (10101) over the wire, with the
independent peer (tests/tools/qvp_peer.py):
    qvsd_tools_check.py stub HOST PORT USER PASSWORD DEVICE NOTE PLANT_DIR
        the main user with a stand-in smartctl in the executable's tool folder that prints its
        words and appends a line to NOTE per run; PLANT_DIR holds a "smartctl" of the client's
    qvsd_tools_check.py real HOST PORT USER PASSWORD DEVICE
        the host's smartctl: the reply is its standard output byte for byte
    qvsd_tools_check.py refused HOST PORT USER PASSWORD DEVICE SMART_ERRNO SHELL_ERRNO
        a user whose rights refuse both sub-commands
    qvsd_tools_check.py shell HOST PORT USER PASSWORD LOG
        shell lines of the main user; LOG is the daemon's log, which must not show a secret
Prints one line per check and exits non-zero at the first failure."""
import os
import subprocess

import qvsd_check
from qvsd_check import check, run_main



class Conn(qvsd_check.Conn):
    def __init__(self, host, port, user, password):
        super().__init__(host, port, user, password)

    def x2(self, cmd, text, olen=65536):
        return self.ioctl2(cmd, text.encode() + b"\0", olen)


def runs(note):
    try:
        with open(note) as f:
            return len(f.readlines())
    except FileNotFoundError:
        return 0


def stub(c, dev, note, plant):
    check("words reach the tool",
          c.x2(10100, "--smart=on -j -a %s" % dev), (0, "", b"--smart=on|-j|-a|%s|\0" % dev.encode()))
    check("quotes group, separators deleted",
          c.x2(10100, '-i "%s";' % dev), (0, "", b"-i|%s|\0" % dev.encode()))
    check("scan", c.x2(10100, "--scan"), (0, "", b"--scan|\0"))
    before = runs(note)
    refused = [
        ("a second word after ';'", "-a %s; reboot" % dev, -2),
        ("an option outside the list", "-s on %s" % dev, -2),
        ("an option word glued to its value", "--device=sat %s" % dev, -2),
        ("a device that is not listed", "-i /dev/qvsd-no-such-disk", -2),
        ("a listed device's link name", "-i /proc/self/root%s" % dev, -2),
    ]
    for name, text, code in refused:
        e, s, d = c.x2(10100, text)
        check(name, (e, d), (code, b""))
    check("nothing ran for the refusals", runs(note), before)
    # A program of the client's working directory is never the one run.
    with open(os.path.join(plant, "smartctl"), "w") as f:
        f.write("#!/bin/sh\necho planted > %s/planted-ran\necho planted\n" % plant)
    os.chmod(os.path.join(plant, "smartctl"), 0o755)
    check("chdir into the planted folder", c.ioctl(10011, plant)[0], 0)
    check("the resolved tool answers", c.x2(10100, "-i %s" % dev)[::2], (0, b"-i|%s|\0" % dev.encode()))
    check("the planted one never ran", os.path.exists(os.path.join(plant, "planted-ran")), False)
    # A reply buffer too small for the output: no output, and the status says why.
    e, s, d = c.x2(10100, "-i %s" % dev, olen=4)
    check("output larger than olen", (e, d), (-41, b""))
    e, s, d = c.x2(10100, "-i %s" % dev, olen=0)
    check("olen 0", (e, d), (-41, b""))


def real(c, dev):
    want = subprocess.run(["smartctl", "-i", dev], capture_output=True).stdout
    assert want, "smartctl printed nothing"
    e, s, d = c.x2(10100, "-i %s" % dev)
    check("real smartctl -i", (e, d), (0, want + b"\0"))


def refused(c, dev, smart_errno, shell_errno):
    check("10100 refused", c.x2(10100, "-i %s" % dev)[::2], (smart_errno, b""))
    check("10101 refused", c.x2(10101, "echo hello")[::2], (shell_errno, b""))


def shell(c, log):
    check("echo", c.x2(10101, "echo hello")[::2], (0, b"hello\n\0"))
    e, s, d = c.x2(10101, "no_such_command")
    check("an unknown command fails with its output", (e < 0, d.startswith(b"command not found")),
          (True, True))
    check("an output longer than olen is sent empty", c.x2(10101, "echo hello", olen=3)[::2], (0, b"\0"))
    check("olen 0", c.x2(10101, "echo hello", olen=0)[::2], (0, b""))
    c.x2(10101, "echo passwd=Sekr1tPw qvp://u:Sekr2tPw@127.0.0.1/x?key=Sekr3tKey")
    with open(log, errors="replace") as f:
        text = f.read()
    check("the log shows the line", "srv_run_shell_cmd" in text, True)
    check("the log shows no secret", [s for s in ("Sekr1tPw", "Sekr2tPw", "Sekr3tKey") if s in text], [])


def main(argv):
    mode, host, port, user, password = argv[1], argv[2], int(argv[3]), argv[4], argv[5]
    c = Conn(host, port, user, password)
    if mode == "stub":
        stub(c, argv[6], argv[7], argv[8])
    elif mode == "real":
        real(c, argv[6])
    elif mode == "refused":
        refused(c, argv[6], int(argv[7]), int(argv[8]))
    elif mode == "shell":
        shell(c, argv[6])


if __name__ == "__main__":
    run_main(main)
