"""Network namespaces for a controller program and a peer program, so that the
link between them can be cut while both run, as a radio link goes out of range.

The case runs in a network namespace of its own (`unshare -n`, see
`in_private_netns`), where it plays the phone: the controller's namespace and
the peer's are each linked to it by a veth pair, and to each other by a third.
Cutting drops every packet on that third pair in both directions (ARP too; a
token bucket filter whose bucket holds less than any packet), and nothing
else: the phone still reaches both programs. Named namespaces are seen
machine-wide, so their names carry this process's id and are removed at the end.
"""
import os
import shutil
import subprocess
import sys


def ip(*args):
    subprocess.run(["ip", *args], check=True, timeout=30)


def tc(ns, *args, check=True):
    return subprocess.run(["ip", "netns", "exec", ns, "tc", *args], check=check, timeout=30,
                          capture_output=True).returncode == 0


def in_private_netns(script, case, velmora):
    """False when the caller already runs in a namespace of its own (the marker
    is set); otherwise runs `script case` again inside one (loopback up) and
    ends this process with its status, or skips (77) saying why it cannot."""
    if os.environ.get("VELMORA_E2E_PRIVATE_NETNS") == "1":
        return False
    missing = [t for t in ("unshare", "ip", "tc") if shutil.which(t) is None]
    if os.geteuid() != 0 or missing:
        print("skip: network namespaces need root, unshare, ip and tc%s" % (
            " (missing: %s)" % ", ".join(missing) if missing else ""))
        sys.exit(77)
    env = dict(os.environ, VELMORA_E2E_PRIVATE_NETNS="1")
    r = subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable,
                        os.path.abspath(script), case, "--velmora", velmora], env=env)
    sys.exit(r.returncode)


class Links:
    PHONE_CTL = ("10.71.1.1", "10.71.1.2")  # this namespace, the controller's
    PHONE_PEER = ("10.71.2.1", "10.71.2.2")  # this namespace, the peer's
    CTL_PEER = ("10.71.3.1", "10.71.3.2")  # the controller's, the peer's: the link that is cut

    def __init__(self):
        tag = "vlm%d" % os.getpid()
        self.ctl, self.peer = tag + "c", tag + "p"
        self.made = []
        for ns in (self.ctl, self.peer):
            ip("netns", "add", ns)
            self.made.append(ns)
            ip("-n", ns, "link", "set", "lo", "up")
        self._pair(None, "ph_c", self.ctl, "c_ph", self.PHONE_CTL)
        self._pair(None, "ph_p", self.peer, "p_ph", self.PHONE_PEER)
        self._pair(self.ctl, "c_p", self.peer, "p_c", self.CTL_PEER)
        self.cut_now = False

    def _pair(self, ns_a, dev_a, ns_b, dev_b, addrs):
        at = (lambda ns: ["-n", ns] if ns else [])
        ip(*at(ns_a), "link", "add", dev_a, "type", "veth", "peer", "name", dev_b, "netns", ns_b)
        for ns, dev, addr in ((ns_a, dev_a, addrs[0]), (ns_b, dev_b, addrs[1])):
            ip(*at(ns), "addr", "add", addr + "/24", "dev", dev)
            ip(*at(ns), "link", "set", dev, "up")

    def prefix(self, ns):
        """The command that runs a program in namespace `ns` (ip execs it: the process is the program)."""
        return ["ip", "netns", "exec", ns]

    def cut(self, down=False):
        """Every packet between the controller and the peer is dropped from now
        on, both ways; `down`: the peer's end of the link is taken down instead
        (a cable pulled: its carrier goes on both ends)."""
        if down:
            ip("-n", self.peer, "link", "set", "p_c", "down")
        else:
            tc(self.ctl, "qdisc", "add", "dev", "c_p", "root", "tbf", "rate", "1kbit", "burst", "1", "latency", "1ms")
            tc(self.peer, "qdisc", "add", "dev", "p_c", "root", "tbf", "rate", "1kbit", "burst", "1", "latency", "1ms")
        self.cut_now = "down" if down else True

    def mend(self):
        if self.cut_now == "down":
            ip("-n", self.peer, "link", "set", "p_c", "up")
        else:
            tc(self.ctl, "qdisc", "del", "dev", "c_p", "root", check=False)
            tc(self.peer, "qdisc", "del", "dev", "p_c", "root", check=False)
        self.cut_now = False

    def close(self):
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns], timeout=30)
        self.made = []
