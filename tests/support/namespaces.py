"""Runs a test script again in network and PID namespaces of its own
(unshare), with only loopback up: what it starts listens there alone, and
ends with it."""

import os
import subprocess
import sys

MARK = "MORVAX_TEST_NAMESPACE"


def enter_namespaces():
    """Re-executes this script inside (once: inside, brings loopback up)."""
    if os.environ.get(MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    # A /proc of the PID namespace's own: the sanitizers' leak check reads it.
    command = ["unshare", "--net", "--pid", "--mount", "--mount-proc", "--fork", "--kill-child"]
    if os.geteuid() != 0:
        command.append("--map-root-user")
    env = dict(os.environ, **{MARK: "1"})
    os.execvpe(command[0], command + [sys.executable] + sys.argv, env)
