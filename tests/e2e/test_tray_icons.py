"""The tray icons the program ships, read by an independent ICO and PNG
reader (Pillow): eight square sizes each, every image PNG data."""
import os
import struct

import pytest

SOURCE = os.environ.get("VELKRIN_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
ICONS = [os.path.join(SOURCE, "app", "window", "icons", n) for n in ("tray-light.ico", "tray-dark.ico")]
SIZES = [16, 20, 24, 32, 40, 48, 64, 256]


@pytest.mark.parametrize("path", ICONS, ids=os.path.basename)
def test_shipped_icon_has_eight_png_sizes(path):
    Image = pytest.importorskip("PIL.Image", reason="python3-pil (scripts/install-deps.sh) reads the icons")
    with Image.open(path) as ico:
        assert ico.format == "ICO"
        assert sorted(ico.info["sizes"]) == [(s, s) for s in SIZES]
        for s in SIZES:
            ico.size = (s, s)
            ico.load()
            assert ico.mode == "RGBA" and ico.size == (s, s)
    # Each entry's data is PNG, as the program expects.
    data = open(path, "rb").read()
    assert data[:4] == b"\0\0\1\0"
    count = struct.unpack_from("<H", data, 4)[0]
    assert count == len(SIZES)
    for i in range(count):
        length, offset = struct.unpack_from("<II", data, 6 + 16 * i + 8)
        assert data[offset:offset + 8] == b"\x89PNG\r\n\x1a\n"
        assert offset + length <= len(data)
