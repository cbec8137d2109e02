"""A test phone for the browser tests: pairs with the running program by
PIN, then offers PC-app updates and serves them as the page asks for them.

Usage: update_phone.py <session port> <pin> <work folder>
Commands, one a line on stdin; each answers one JSON line on stdout:
  offer <version>        offers a signed installer of that version
  serve [bytes [pace]]   answers download requests up to that many bytes (all when absent),
                         with pace seconds between data slices (a slow phone)
  drop                   ends the session; connect opens a new one
  connect
"""
import os
import sys
import time
from pathlib import Path

from scripted_phone import commands, paired_keys, say
from test_update import SLICE, UpdatePhone, signed

SIZE = 2_000_000


def main():
    port, pin, work = int(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    phone = UpdatePhone(port, paired_keys(port, pin)).connect()
    offers = {}
    current = None
    say(ready=True)
    for words in commands():
        if words[0] == "offer":
            version = words[1]
            if version not in offers:
                content = b"MZ" + os.urandom(SIZE - 2)
                offers[version] = (content, signed(work, content, f"version:{version}"))
            current = version
            phone.offer(version, *offers[version])
            say(offered=version)
        elif words[0] == "serve":
            content = offers[current][0]
            upto = int(words[1]) if len(words) > 1 else len(content)
            pace = float(words[2]) if len(words) > 2 else 0
            get = phone.next_get()
            while True:
                if pace:
                    at, stop = get["offset"], min(upto, get["offset"] + get["len"])
                    while at < stop:
                        time.sleep(pace)
                        step = min(SLICE, stop - at)
                        phone.serve(content, dict(get, offset=at, len=step))
                        at += step
                else:
                    phone.serve(content, get, upto=upto)
                end = get["offset"] + get["len"]
                if end >= upto:
                    break
                get = phone.next_get()
            say(served=min(upto, len(content)))
        elif words[0] == "drop":
            phone.client.close()
            say(dropped=True)
        elif words[0] == "connect":
            phone.connect()
            say(connected=True)


if __name__ == "__main__":
    main()
