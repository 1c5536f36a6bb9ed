#!/usr/bin/env python3
"""The main window's tabs in the real program under a virtual X server, driven
through its page as a user would, in one program start: the feed shows a change
made in a synced folder, pausing and resuming from the Folders tab reach
app.json and the folder's runner, and every tab is pictured at the window's
usual size and at its smallest, where no text may be cut without an ellipsis.

Usage: screens.py PROBE OUTDIR

The pictures go to OUTDIR (under build/, never committed) for people to look at."""
import json
import os
import shutil
import sys
import tempfile
import time

# Nothing of the tests is written into the source tree.
sys.dont_write_bytecode = True
import probing  # noqa: E402
from probing import START, Probe, Stopped, check, environment, ended, failures, log_lines

PROBE, OUTDIR = sys.argv[1], sys.argv[2]
# CTest ends the run after 300 s.
probing.BUDGET = 270
# The engine's settling of an edit (2 s) and its scan at start take a while
# on a busy machine.
SYNC = 90

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, '..', '..', 'app', 'web', 'tests', 'browser', 'cut-texts.js')) as f:
    CUT_TEXTS = f.read()

# Small helpers for the steps below, put on the page once.
PAGE_HELPERS = r"""
window.t = {
  texts: (sel) => [...document.querySelectorAll(sel)].map((e) => e.innerText),
  button: (label, within) =>
    [...(within ? document.querySelector(within) : document).querySelectorAll('button')]
      .find((b) => b.textContent.trim() === label),
  click(label, within) {
    const b = t.button(label, within);
    if (!b || b.disabled) return false;
    b.click();
    return true;
  },
  tab(label) {
    const b = [...document.querySelectorAll('.tabs .tab')].find((e) => e.textContent.startsWith(label));
    if (b) b.click();
    return !!b;
  },
  toast: () => document.querySelector('.toast')?.innerText ?? null,
  rows: () => t.texts('.grid tbody tr:not(.filler)'),
};
"""

# What each tab shows once it has its content.
READY = [
    ('Activity', "t.rows().length > 0"),
    ('Folders', "document.querySelector('.details')"),
    ('Repositories', "document.querySelector('.empty') || t.rows().length > 0"),
    ('What syncs', "t.texts('.hint').some((h) => h.startsWith('Scanned '))"
                   " && !document.querySelector('textarea').disabled"
                   " && t.texts('.section').some((s) => s.startsWith('Built-in rules'))"),
]


def settings(home):
    with open(os.path.join(home, 'app.json')) as f:
        return json.load(f)


def eventually(test, step, limit=probing.ANSWER):
    deadline = time.monotonic() + probing.bound(limit)
    while not test():
        if time.monotonic() > deadline:
            raise probing.missed(step, limit, limit)
        time.sleep(0.2)
    check(True, step)


def shoot(p, name):
    # What the page shows now reaches the window a few frames later: the web
    # engine hands its frames over on its own time.
    p.ask('await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 400)))', 'the page draws ' + name)
    path = os.path.join(OUTDIR, name + '.png')
    p.send('shot ' + path)
    check(p.expect('shot ', 'a picture of ' + name) == 'shot ' + path, 'a picture of %s is saved' % name)


def tabs_at(p, size):
    for tab, shown in READY:
        p.ask('t.tab(%s)' % json.dumps(tab), 'the %s tab is chosen' % tab)
        p.until(shown, '%s window: the %s tab shows its content' % (size, tab), SYNC)
        shoot(p, '%s-%s' % (size, tab.lower().replace(' ', '-')))
        if size == 'smallest':
            cut = p.ask(CUT_TEXTS, 'the %s tab is looked over for cut texts' % tab)
            check(cut == [], 'smallest window: no text of the %s tab is cut without an ellipsis: %s' % (tab, cut))


def steps(env, home, code):
    with Probe(PROBE, ['--disable-gpu'], dict(env, PROBE_TRAY_SHOWN='1')) as p:
        check(p.expect('loaded ', 'the page loads', START) == 'loaded ok visible=1', 'the page loads in the shown window')
        p.js(PAGE_HELPERS)
        p.until("t.texts('.toolbar b')[0] === 'Code'", 'the main window shows the synced folder', START)

        # The feed: the file the first scan found, then an edit made meanwhile.
        p.until("t.rows().some((r) => r.includes('notes.txt') && r.includes('changed'))",
                'the feed lists the file found at the start', SYNC)
        before = p.ask("t.rows().filter((r) => r.includes('notes.txt') && r.includes('changed')).length",
                       'the feed is counted')
        with open(os.path.join(code, 'notes.txt'), 'a') as f:
            f.write('an edit\n')
        p.until("t.rows().filter((r) => r.includes('notes.txt') && r.includes('changed')).length > %d" % before,
                'the feed shows the edit made in the synced folder', SYNC)

        # Pausing and resuming from the Folders tab.
        p.ask("t.tab('Folders')", 'the Folders tab is chosen')
        p.until("t.click('Pause', '.actions')", 'Folders: Pause is pressed')
        p.until("t.toast() === 'Paused'", 'Folders: the toast says "Paused"')
        eventually(lambda: settings(home)['folders'][0].get('paused') is True, 'app.json says the folder is paused')
        stopped = '[%s] engine stopped' % code
        log = os.path.join(home, 'logs', 'fernhold.log')
        eventually(lambda: any(l.endswith(stopped) for l in log_lines(log, quiet=True)), 'the folder\'s runner stops')
        p.until("t.button('Resume', '.actions') && t.texts('.grid tbody td:first-child')[0].includes('Paused')",
                'Folders: the folder reads Paused and offers Resume')
        starting = '[%s] engine starting' % code
        starts = sum(l.endswith(starting) for l in log_lines(log, quiet=True))
        p.until("t.click('Resume', '.actions')", 'Folders: Resume is pressed')
        p.until("t.toast() === 'Resumed'", 'Folders: the toast says "Resumed"')
        eventually(lambda: settings(home)['folders'][0].get('paused') is False, 'app.json says the folder syncs')
        eventually(lambda: sum(l.endswith(starting) for l in log_lines(log, quiet=True)) > starts,
                   'the folder\'s runner starts again')

        tabs_at(p, 'usual')
        p.send('size 640 420')
        check(p.expect('size ', 'the window is made smallest') == 'size 640 420', 'the window takes 640 x 420')
        p.until('window.innerWidth === 640', 'the page has the smallest width')
        tabs_at(p, 'smallest')

        p.send('end')
        check(ended(p.proc, 'the session\'s end quits') == 0, 'the session\'s end quits with status 0')


def main():
    os.makedirs(OUTDIR, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix='fernhold-screens-')
    home, run, code = os.path.join(tmp, 'home'), os.path.join(tmp, 'run'), os.path.join(tmp, 'Code')
    try:
        for d in (home, run, code):
            os.makedirs(d, mode=0o700)
        with open(os.path.join(code, 'notes.txt'), 'w') as f:
            f.write('first\n')
        with open(os.path.join(home, 'app.json'), 'w') as f:
            json.dump({'folders': [{'path': code, 'paused': False}]}, f)
        try:
            steps(environment(tmp, home, run), home, code)
        except Stopped as stopped:
            check(False, 'the run stopped: %s' % stopped)
            log = os.path.join(home, 'logs', 'fernhold.log')
            if os.path.exists(log):
                print('  log: ' + '\n  log: '.join(log_lines(log, quiet=True)[-30:]), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print('%d checks failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
