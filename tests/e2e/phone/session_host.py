"""Starts the C++ session host (our real handshake and session code) on
127.0.0.1 with a data folder, reads its JSON lines and sends it commands."""
import json
import os
import queue
import subprocess
import threading
import time


class SessionHost:
    def __init__(self, binary, data_dir, *extra):
        if not os.path.exists(binary):
            raise FileNotFoundError(f"{binary} is not built")
        self.proc = subprocess.Popen([binary, "--data", str(data_dir), "--port", "0", *extra],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        ready = json.loads(self.proc.stdout.readline())
        self.ready = ready
        self.port = ready["port"]
        self.static_pk = bytes.fromhex(ready["static_pk"])
        self.device_id = ready["device_id"]
        self.lines = queue.Queue()
        self.kept = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def _take(self, wanted, timeout):
        """The first line, kept back or new, for which wanted(line) holds."""
        for i, line in enumerate(self.kept):
            if wanted(line):
                return self.kept.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            if wanted(line):
                return line
            self.kept.append(line)

    # Waits only bound a failure: a busy machine may take seconds for a step.
    def next_event(self, timeout=60):
        """The next line that reports an event."""
        return self._take(lambda line: "event" in line, timeout)

    def answer(self, timeout=60):
        """The next answer to a command."""
        return self._take(lambda line: "event" not in line, timeout)

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
