"""What the program's window shows, read from its screen model in memory.

The window draws its text as pixels, so nothing outside the process can
read it back as text. The tests attach gdb for a moment instead and read the
texts of the retained screen model (the static `window` of main) through the
debug information that every build of the program carries. The process is
stopped only while gdb reads, and goes on unchanged afterwards.
"""

import json
import shutil
import subprocess
import tempfile
import time

# Runs inside gdb: walks main's window model by the layout of libstdc++'s
# std::vector and std::string and prints its texts as one JSON line.
_READER = r"""
import gdb, json
inferior = gdb.selected_inferior()

def text(v):
    n = int(v['_M_string_length'])
    if n == 0:
        return ''
    raw = bytes(inferior.read_memory(v['_M_dataplus']['_M_p'], n))
    return raw.decode('utf-8', 'replace')

def elements(v):
    start, finish = v['_M_impl']['_M_start'], v['_M_impl']['_M_finish']
    return [(start + i).dereference() for i in range(int(finish - start))]

def walk(widgets, out):
    for w in widgets:
        if text(w['text']):
            out.append(text(w['text']))
        walk(elements(w['children']), out)

window = gdb.parse_and_eval('main::window')
texts = []
walk(elements(window['content_']), texts)
print('SCREEN ' + json.dumps({'texts': texts, 'hidden': bool(window['hidden_']),
                              'title': text(window['title_'])}))
"""


class ScreenUnreadable(Exception):
    pass


def available():
    return shutil.which("gdb") is not None


def read(pid):
    """The window model of process `pid`: a dict with `texts` (every label of
    the current screen, top to bottom), `hidden` and `title`."""
    with tempfile.NamedTemporaryFile("w", suffix=".py") as script:
        script.write(_READER)
        script.flush()
        r = subprocess.run(["gdb", "-nx", "-batch", "-iex", "set auto-solib-add off", "-iex", "set debuginfod enabled off", "-p", str(pid), "-x", script.name],
                           capture_output=True, text=True, timeout=60)
    for line in r.stdout.splitlines():
        if line.startswith("SCREEN "):
            return json.loads(line[len("SCREEN "):])
    raise ScreenUnreadable(f"gdb could not read the window of {pid}:\n{r.stdout[-2000:]}\n{r.stderr[-2000:]}")


def wait_for(pid, predicate, timeout=40):
    """Reads the screen of `pid` until `predicate(texts)` holds; returns the
    last texts read (the caller asserts on them)."""
    deadline = time.monotonic() + timeout
    while True:
        texts = read(pid)["texts"]
        if predicate(texts) or time.monotonic() >= deadline:
            return texts
        time.sleep(0.5)
