"""BLAKE3 for the test phone, from the b3sum tool (an implementation that is not ours)."""
import subprocess


def b3(data: bytes) -> bytes:
    """The 32-byte BLAKE3 hash of data."""
    return subprocess.run(["b3sum", "--raw"], input=data, capture_output=True, check=True).stdout


def b3_file(path) -> bytes:
    """The 32-byte BLAKE3 hash of a file's contents."""
    out = subprocess.run(["b3sum", "--no-names", str(path)], capture_output=True, check=True, text=True).stdout
    return bytes.fromhex(out.strip())
