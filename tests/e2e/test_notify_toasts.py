"""Phone notifications reaching the desktop as toasts, seen from outside: the
real program (behind its loopback window shell, started minimized) with a
scripted Bluetooth phone. The toast documents it records are read with
Python's own XML parser, so phone texts full of markup must stay text; a
click on a toast either writes the notification's action to the phone's
Control Point or shows the main window."""
import json
import os
import queue
import shutil
import subprocess
import threading
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import build_dir
from program import private_folders

POSITIVE, NEGATIVE = 1 << 3, 1 << 4
MARKUP = "<b>&\"'"


class NotifyHost:
    def __init__(self, root):
        env, self.runtime = private_folders(root)
        self.proc = subprocess.Popen([os.path.join(build_dir(), "tests", "notify_host")], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        assert self.next("ready", 90) is True, "the program never subscribed to the phone"

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def next(self, key, timeout=30):
        """The value of the next output line that has key (earlier lines skipped)."""
        return self.next_each(key, timeout=timeout)[key]

    def next_each(self, *keys, timeout=30):
        """The values of the next lines that have these keys, in whatever order
        the program printed them (lines from its other threads may come first)."""
        deadline = time.monotonic() + timeout
        found = {}
        while len(found) < len(keys):
            line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            assert line is not None, "notify_host ended"
            for key in keys:
                if key in line and key not in found:
                    found[key] = line[key]
        return found

    def command(self, **kw):
        self.proc.stdin.write(json.dumps(kw) + "\n")
        self.proc.stdin.flush()

    def ask(self, key, **kw):
        self.command(**kw)
        return self.next(key)

    def notify(self, uid, category, flags=0, **texts):
        n = {"app_id": "com.example.chat", "title": "", "subtitle": "", "message": "", "date": "20240501T123045",
             "positive": "", "negative": ""}
        n.update(texts)
        assert self.ask("announced", cmd="notify", uid=uid, event=0, flags=flags, category=category, n=n)

    def wait_for(self, what, probe, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = probe()
            if found:
                return found
            time.sleep(0.02)
        raise AssertionError(f"no {what} within {timeout} s")

    def toasts(self, count):
        return self.wait_for(f"{count} toasts", lambda: (t := self.ask("toasts", cmd="toasts")) and len(t) >= count
                             and t)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.command(cmd="quit")
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)


@pytest.fixture
def host(tmp_path):
    h = NotifyHost(tmp_path)
    yield h
    h.close()


def shape(element):
    """Every element as (tag, sorted attribute names), depth first."""
    return [(e.tag, sorted(e.attrib)) for e in element.iter()]


def test_phone_texts_stay_text_and_calls_ring(host):
    # An app the phone has not named yet shows the last part of its id.
    host.notify(7, category=2, flags=POSITIVE | NEGATIVE, app_id="com.example." + MARKUP,
                title=MARKUP + "\tTitle", subtitle="first line", message="second\tline\nthird", positive=MARKUP,
                negative="Close")
    host.notify(8, category=1, flags=NEGATIVE, app_id="com.apple.mobilephone", title="Anna", negative="Decline")
    host.notify(9, category=0, title="plain")
    toasts = host.toasts(3)
    docs = {t["tag"]: ET.fromstring(t["xml"]) for t in toasts}
    assert sorted(docs) == ["7", "8", "9"]
    assert all(t["app_id"] == "app.velkrin.companion" for t in toasts)

    # Markup from the phone adds no element and no attribute: the document
    # has the shape of any other toast with two buttons.
    seven = docs["7"]
    assert shape(seven) == [
        ("toast", ["launch"]), ("visual", []), ("binding", ["template"]), ("text", []), ("text", []),
        ("text", ["placement"]), ("actions", []), ("action", ["arguments", "content"]),
        ("action", ["arguments", "content"])]
    texts = seven.findall("./visual/binding/text")
    assert texts[0].text == MARKUP + "Title"  # the tab dropped
    assert texts[1].text == "first line\nsecondline\nthird"  # line feeds kept
    assert texts[2].text == MARKUP + " \u00b7 iPhone"
    assert seven.get("launch") == "action=open&uid=7"
    actions = seven.findall("./actions/action")
    assert [(a.get("content"), a.get("arguments")) for a in actions] == [
        (MARKUP, "action=positive&uid=7"), ("Close", "action=negative&uid=7")]

    # Only an incoming call (category 1) rings; a missed call (2) and others do not.
    assert list(docs["8"].attrib.items()) == [("scenario", "incomingCall"), ("launch", "action=open&uid=8")]
    assert docs["7"].get("scenario") is None and docs["9"].get("scenario") is None
    assert docs["9"].find("actions") is None


def test_clicks_write_the_action_or_show_the_main_window(host):
    host.notify(4294967295, category=4, flags=POSITIVE, title="Largest", positive="Like")
    [toast] = host.toasts(1)
    arguments = ET.fromstring(toast["xml"]).find("./actions/action").get("arguments")
    assert arguments == "action=positive&uid=4294967295"

    def actions():  # Perform Notification Action writes, as hex
        return [w for w in host.ask("writes", cmd="writes") if w.startswith("02")]

    assert host.ask("activated", cmd="activate", index=0, arguments=arguments)
    action = "02ffffffff00"  # Perform Notification Action: uid little-endian, positive
    host.wait_for("the positive action", lambda: actions() == [action])

    # One past the largest uid is no notification: the click shows the window.
    host.command(cmd="activate", index=0, arguments="action=positive&uid=4294967296")
    shown = host.next_each("activated", "open_page")
    assert shown["activated"] and shown["open_page"] == "main", shown
    assert actions() == [action]
