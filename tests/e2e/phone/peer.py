"""Starts the C++ wire peer with fresh transport keys and connects to it."""
import os
import subprocess

from . import frames, records


class WirePeer:
    def __init__(self, binary):
        if not os.path.exists(binary):
            raise FileNotFoundError(f"{binary} is not built")
        self.to_pc = os.urandom(32)
        self.to_phone = os.urandom(32)
        self.proc = subprocess.Popen(
            [binary, "--recv-key", self.to_pc.hex(), "--send-key", self.to_phone.hex()],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), line
        self.port = int(line.split()[1])
        self.sock, self.writer, self.reader = records.connect(self.port, self.to_pc, self.to_phone)
        self.frames = frames.FrameReader(self.reader)

    def send(self, frame, piece_sizes=None):
        self.writer.write(frame, piece_sizes)

    def read(self):
        return self.frames.read_frame()

    def end(self):
        """Waits for the peer to finish; gives its "END ..." text."""
        out, _ = self.proc.communicate(timeout=10)
        lines = [ln for ln in out.splitlines() if ln.startswith("END ")]
        assert lines, out
        assert self.proc.returncode == 0
        return lines[-1][4:]

    def close(self):
        try:
            self.sock.close()
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
