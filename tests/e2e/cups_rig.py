"""A private CUPS server for the print tests.

cupsd runs as root (its jobs as lp) with its own configuration in a temporary
folder and listens on a Unix socket only: no TCP port, nothing on the network.
Clients reach it through CUPS_SERVER=<socket>. Each queue is a cups-pdf
printer whose PDFs land in the rig's output folder; cups-pdf reads its
configuration only from /etc/cups, so a cups-pdf-<name>.conf is written there
for the rig's life and removed afterwards.

CupsRig.start() returns None with a reason when cupsd cannot run here (not
root, a package missing); the fixtures turn that into a skip.
"""

import gzip
import os
import shutil
import signal
import subprocess
import tempfile
import time
import uuid
from pathlib import Path

CUPSD = "/usr/sbin/cupsd"
PPD_SOURCE = Path("/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd")
CUPS_PDF_BACKEND = Path("/usr/lib/cups/backend/cups-pdf")

# A duplex choice added to cups-pdf's PPD so that the queue takes "sides".
DUPLEX_UI = """
*OpenUI *Duplex/Two-Sided: PickOne
*OrderDependency: 50 AnySetup *Duplex
*DefaultDuplex: None
*Duplex None/Off: "<</Duplex false>>setpagedevice"
*Duplex DuplexNoTumble/Long Edge: "<</Duplex true/Tumble false>>setpagedevice"
*Duplex DuplexTumble/Short Edge: "<</Duplex true/Tumble true>>setpagedevice"
*CloseUI: *Duplex
"""


def _read_ppd(path):
    raw = path.read_bytes()
    if raw[:2] == b"\x1f\x8b":
        raw = gzip.decompress(raw)
    return raw.decode("latin-1")


class CupsRig:
    def __init__(self, root):
        self.root = Path(root)
        self.tag = "vk" + uuid.uuid4().hex[:10]
        self.etc = self.root / "etc"
        self.spool = self.root / "spool"
        self.cache = self.root / "cache"
        self.state = self.root / "state"
        self.logs = self.root / "log"
        self.tmp = self.root / "tmp"
        self.out = self.root / "out"
        self.socket = self.root / "cups.sock"
        self.proc = None
        self.confs = []
        self.queues = {}

    @property
    def env(self):
        e = dict(os.environ)
        e["CUPS_SERVER"] = str(self.socket)
        return e

    @classmethod
    def start(cls, root):
        """A running rig, or (None, reason)."""
        if os.geteuid() != 0:
            return None, "the CUPS rig needs root (cupsd runs its jobs as lp)"
        for need in (CUPSD, PPD_SOURCE, CUPS_PDF_BACKEND, "/usr/sbin/lpadmin", "/usr/bin/ipptool"):
            if not Path(need).exists():
                return None, f"the CUPS rig needs {need} (scripts/install-deps.sh installs it)"
        rig = cls(root)
        try:
            rig._configure()
            reason = rig._run()
        except OSError as e:
            reason = f"cupsd could not be set up: {e}"
        if reason:
            rig.stop()
            return None, reason
        return rig, None

    def _configure(self):
        for d in (self.etc, self.etc / "ppd", self.spool, self.spool / "tmp", self.cache, self.state,
                  self.logs, self.tmp, self.out):
            d.mkdir(parents=True, exist_ok=True)
        # cupsd drops to lp for filters and checks that its folders are
        # reachable by that user.
        for d in (self.root, self.etc, self.spool, self.spool / "tmp", self.cache, self.state, self.tmp, self.out):
            os.chmod(d, 0o777 if d in (self.tmp, self.out, self.spool / "tmp") else 0o755)
        (self.etc / "cupsd.conf").write_text(
            f"Listen {self.socket}\n"
            "LogLevel warn\n"
            "Browsing No\n"
            "BrowseLocalProtocols none\n"
            "DefaultAuthType None\n"
            "WebInterface No\n"
            "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
            "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
            "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n")
        (self.etc / "cups-files.conf").write_text(
            "User lp\nGroup lp\nSystemGroup root\n"
            f"ServerRoot {self.etc}\n"
            f"RequestRoot {self.spool}\n"
            f"CacheDir {self.cache}\n"
            f"StateDir {self.state}\n"
            f"TempDir {self.tmp}\n"
            f"ErrorLog {self.logs}/error_log\n"
            f"AccessLog {self.logs}/access_log\n"
            f"PageLog {self.logs}/page_log\n"
            "ServerBin /usr/lib/cups\n"
            "DataDir /usr/share/cups\n"
            "FileDevice No\n")
        for name in ("mime.types", "mime.convs"):
            src = Path("/usr/share/cups/mime") / name
            if src.exists():
                shutil.copy(src, self.etc / name)

    def _run(self):
        self.proc = subprocess.Popen(
            [CUPSD, "-f", "-c", str(self.etc / "cupsd.conf"), "-s", str(self.etc / "cups-files.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                err = self.proc.stderr.read().decode(errors="replace").strip()
                return f"cupsd did not start: {err or 'exit ' + str(self.proc.returncode)}"
            if self.socket.exists():
                r = subprocess.run(["lpstat", "-r"], env=self.env, capture_output=True, text=True)
                if r.returncode == 0 and "not running" not in r.stdout:
                    return None
            time.sleep(0.1)
        return "cupsd did not open its socket within 20 s"

    def add_queue(self, name, duplex=True, default=False):
        """A cups-pdf queue whose PDFs land in out/<name>/."""
        out = self.out / name
        out.mkdir(parents=True, exist_ok=True)
        os.chmod(out, 0o777)
        conf_name = f"{self.tag}{name}"
        conf = Path("/etc/cups") / f"cups-pdf-{conf_name}.conf"
        conf.write_text(f"Out {out}\nAnonDirName {out}\nLabel 1\nTitlePref 0\n")
        self.confs.append(conf)
        ppd_text = _read_ppd(PPD_SOURCE)
        if duplex:
            ppd_text = ppd_text.rstrip("\n") + "\n" + DUPLEX_UI
        ppd = self.root / f"{name}.ppd"
        ppd.write_text(ppd_text, encoding="latin-1")
        self.lp(["lpadmin", "-p", name, "-E", "-v", f"cups-pdf:/{conf_name}", "-P", str(ppd)])
        # The paper the queue uses when a job names none; CUPS would pick one by locale.
        # poppler's pdftops keeps fonts as fonts (ghostscript's ps2write
        # turns them into pictures of letters that pdftotext cannot read).
        self.lp(["lpadmin", "-p", name, "-o", "media-default=iso_a4_210x297mm",
                 "-o", "pdftops-renderer-default=pdftops"])
        if default:
            self.lp(["lpadmin", "-d", name])
        self.queues[name] = out
        return out

    def lp(self, argv):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} failed: {r.stderr.strip()}")
        return r.stdout

    def printer_uri(self, queue):
        return "ipp://" + str(self.socket).replace("/", "%2F") + f"/printers/{queue}"

    def job_attributes(self, queue, job_id):
        """Get-Job-Attributes of one job as ipptool prints it (name = value lines)."""
        test = self.root / "get-job.test"
        test.write_text(
            "{\n OPERATION Get-Job-Attributes\n GROUP operation-attributes-tag\n"
            " ATTR charset attributes-charset utf-8\n ATTR naturalLanguage attributes-natural-language en\n"
            " ATTR uri printer-uri $uri\n ATTR integer job-id $job_id\n"
            " ATTR name requesting-user-name root\n STATUS successful-ok\n}\n")
        r = subprocess.run(["ipptool", "-t", "-v", "-d", f"job_id={job_id}", self.printer_uri(queue), str(test)],
                           env=self.env, capture_output=True, text=True, timeout=30)
        attrs = {}
        for line in r.stdout.splitlines():
            line = line.strip()
            if " = " in line and "(" in line.split(" = ")[0]:
                key = line.split(" ", 1)[0]
                attrs[key] = line.split(" = ", 1)[1]
        return attrs

    def jobs(self, queue, which="all"):
        """Job ids of the queue (lpstat), oldest first."""
        r = subprocess.run(["lpstat", "-W", which, "-o", queue], env=self.env, capture_output=True, text=True)
        ids = []
        for line in r.stdout.splitlines():
            head = line.split()[0] if line.split() else ""
            if head.startswith(queue + "-"):
                ids.append(int(head.rsplit("-", 1)[1]))
        return sorted(ids)

    def outputs(self, queue):
        return set(self.queues[queue].rglob("*.pdf"))

    def wait_new_output(self, queue, known, timeout=60):
        """The one PDF cups-pdf wrote for the queue that is not in known, once
        the job that writes it has completed."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            fresh = sorted(self.outputs(queue) - set(known))
            if fresh and not self.jobs(queue, "not-completed"):
                assert len(fresh) == 1, fresh
                return fresh[0]
            time.sleep(0.2)
        log = self.logs / "error_log"
        tail = log.read_text(errors="replace")[-2000:] if log.exists() else ""
        raise AssertionError(f"no output from queue {queue} within {timeout} s; error_log: {tail}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        for conf in self.confs:
            conf.unlink(missing_ok=True)
        self.confs = []


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as d:
        rig, why = CupsRig.start(d)
        if rig is None:
            raise SystemExit(why)
        try:
            rig.add_queue("Office", default=True)
            print(rig.lp(["lpstat", "-p", "-d"]))
            job = rig.lp(["lp", "-d", "Office", "-n", "2", "-o", "sides=two-sided-long-edge", "/etc/hostname"])
            print(job)
            print(rig.wait_new_output("Office", set()))
            print(rig.job_attributes("Office", int(job.split("-")[-1].split()[0])))
        finally:
            rig.stop()
