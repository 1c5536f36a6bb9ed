#!/usr/bin/env python3
"""Smoke test of the desktop program under a virtual X server.

Usage: smoke.py PROBE PROGRAM

PROBE is the program built with test hooks (it reports the page's and the
window's events on standard output and takes commands on standard input);
PROGRAM is the program as shipped, used as the second launch. Both run with
a temporary data home holding two configured folders.

Every wait has its own bound, and a step that does not happen in it ends the
run at once, naming the step: the steps after it depend on it, and waiting
for each of them in turn would outlast the test's own timeout without saying
where the run stopped."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Nothing of the tests is written into the source tree.
sys.dont_write_bytecode = True
import probing  # noqa: E402
from probing import (START, Probe, Stopped, bound, check, environment, ended, failures, log_lines, missed,
                     probe_value)

PROBE, PROGRAM = sys.argv[1], sys.argv[2]
# The whole run takes 13-42 s; CTest ends it after 300 s.
probing.BUDGET = 270
TEMPS = []


def launch(args, env, step):
    """Runs the shipped program to its end; its exit status."""
    waited = bound(START)
    try:
        return subprocess.run([PROGRAM] + args, env=env, timeout=waited,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    except subprocess.TimeoutExpired:
        raise missed(step, START, waited) from None


def shown_at_start(args, env, what, then=lambda p: None):
    """Starts the probe, checks that its window shows, then ends the session."""
    with Probe(PROBE, args, env) as p:
        p.expect('shown true', what, START)
        check(True, what)
        then(p)
        p.send('end')
        code = ended(p.proc, 'the session\'s end quits')
        check(code == 0, 'the session\'s end quits with status 0 (%d)' % code)


# What the page does once loaded: each result is one console line
# "probe NAME VALUE".
PAGE_CHECKS = r"""
(function () {
  const say = (name, value) => console.log('probe ' + name + ' ' + JSON.stringify(value));
  window.inlineRan = false;
  const s = document.createElement('script');
  s.textContent = 'window.inlineRan = true;';
  document.body.appendChild(s);
  setTimeout(() => say('inline-script-ran', window.inlineRan), 200);
  const ok = new Image();
  ok.onload = () => say('data-image', 'loaded');
  ok.onerror = () => say('data-image', 'blocked');
  ok.src = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
  const far = new Image();
  far.onload = () => say('remote-image', 'loaded');
  far.onerror = () => say('remote-image', 'blocked');
  far.src = 'https://example.invalid/x.png';
  const bridge = window.fernholdBridge;
  say('bridge', typeof bridge);
  bridge.invoke('window_shown', '{}').then((v) => say('window_shown', v), (e) => say('window_shown-failed', e));
  bridge.invoke('Overview', '{}').then((v) => say('Overview', v), (e) => say('Overview-failed', e));
  bridge.invoke('overview', '{}').then((v) => say('overview', JSON.parse(v)), (e) => say('overview-failed', e));
  bridge.invoke('activity', '{"limit": 5}').then((v) => say('activity', JSON.parse(v)), (e) => say('activity-failed', e));
  bridge.invoke('activity', '{"limit": "5"}').then((v) => say('activity-text', v), (e) => say('activity-text-failed', e));
})();
"""


FOLDER_KEYS = ['path', 'name', 'device', 'vault', 'state', 'error', 'pending', 'uploadingFiles',
               'uploadingBytes', 'incoming', 'trackedFiles', 'trackedBytes', 'busy', 'conflicts',
               'vaultStoredBytes', 'vaultLiveBytes', 'repos', 'held', 'reposAttention']


def main():
    tmp = tempfile.mkdtemp(prefix='fernhold-smoke-')
    TEMPS.append(tmp)
    home = os.path.join(tmp, 'home')
    run = os.path.join(tmp, 'run')
    other_run = os.path.join(tmp, 'other-run')
    folders = [os.path.join(tmp, 'a'), os.path.join(tmp, 'b')]
    for d in [home, run, other_run] + folders:
        os.makedirs(d, mode=0o700)
    with open(os.path.join(home, 'app.json'), 'w') as f:
        json.dump({'folders': [{'path': p, 'paused': False} for p in folders]}, f)
    env = environment(tmp, home, run)
    log = os.path.join(home, 'logs', 'fernhold.log')

    try:
        steps(env, folders, home, other_run)
    except Stopped as stopped:
        check(False, 'the run stopped: %s' % stopped)
        log = os.path.join(home, 'logs', 'fernhold.log')
        if os.path.exists(log):
            print('  log: ' + '\n  log: '.join(log_lines(log, quiet=True)[-30:]), flush=True)
    print('%d passed, %d failed' % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


def steps(env, folders, home, other_run):
    log = os.path.join(home, 'logs', 'fernhold.log')

    # The first run is on a desktop with a tray icon; the virtual display has none.
    with Probe(PROBE, ['--disable-gpu', '--hidden'], dict(env, PROBE_TRAY_SHOWN='1')) as first:
        loaded = first.expect('loaded ', 'the first start loads its page', START)
        check(loaded == 'loaded ok visible=0', 'the page loads from the bundle while the window stays hidden: %s' % loaded)

        first.js(PAGE_CHECKS)
        check(probe_value(first, 'bridge') == 'object', 'the bridge is on the page')
        check(probe_value(first, 'inline-script-ran') is False, 'an inline script is blocked by the policy')
        check(probe_value(first, 'data-image') == 'loaded', 'a data: image loads')
        check(probe_value(first, 'remote-image') == 'blocked', 'an image from another origin does not load')
        check(probe_value(first, 'window_shown') == 'false', 'window_shown answers false while hidden')
        check(probe_value(first, 'Overview-failed') == 'Command Overview not found',
              'a name in another case is not a command')
        overview = probe_value(first, 'overview')
        check(isinstance(overview, dict) and list(overview) == ['folders', 'state'],
              'overview answers the folders and their overall state: %s' % overview)
        if isinstance(overview, dict):
            listed = overview.get('folders', [])
            check([f.get('path') for f in listed] == folders, 'overview lists the configured folders in order')
            check(all(list(f) == FOLDER_KEYS for f in listed), 'each folder\'s status has its keys in order')
            # The runners are alive; each engine has written its first status or is about to.
            check(all(f.get('state') in ('starting', 'synced') for f in listed) and
                  overview.get('state') in ('starting', 'synced'),
                  'the folders are starting or synced: %s' % [f.get('state') for f in listed])
        feed = probe_value(first, 'activity')
        check(isinstance(feed, list) and len(feed) <= 5, 'activity with a limit answers the feed: %s' % feed)
        check(probe_value(first, 'activity-text-failed') ==
              'invalid args `limit` for command `activity`: invalid type: string "5", expected an unsigned 64-bit integer',
              'activity with its limit as a string is refused')

        # The refresher replaces the tray's first look; the engines of the two
        # folders without a vault come up synced. Each look is one answer; the
        # looks together have the bound of the engines' start.
        synced = 'tray Fernhold: up to date | Pause syncing'
        deadline = time.monotonic() + bound(START)
        while True:
            first.send('tray')
            tray = first.expect('tray ', 'the probe answers a look at the tray')
            if tray == synced or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        check(tray == synced, 'the tray shows the folders\' state: %s' % tray)

        first.js("location.href = 'https://example.invalid/';")
        refused = first.expect('refused ', 'a navigation to another origin is refused')
        check(refused == 'refused https://example.invalid/', 'a navigation to another origin is refused: %s' % refused)
        first.js("console.log('probe origin ' + JSON.stringify(location.origin))")
        check(probe_value(first, 'origin') == 'fernhold://app', 'the page stays on its own origin')
        first.send('visible')
        check(first.expect('visible ', 'the probe says whether the window is visible') == 'visible 0',
              'the window is still hidden')

        code = launch(['--disable-gpu'], env, 'a second launch ends')
        check(code == 0, 'a second launch exits with 0 (%d)' % code)
        first.expect('shown true', 'a second launch shows the first instance\'s window')
        check(True, 'a second launch shows the first instance\'s window')
        first.js("window.fernholdBridge.invoke('window_shown', '{}').then((v) => console.log('probe shown-now ' + v))")
        check(probe_value(first, 'shown-now') is True, 'window_shown answers true once shown')

        first.send('close')
        first.expect('shown false', 'closing the window hides it')
        check(True, 'closing the window hides it')

        # Launches from other environments (no runtime folder, or another
        # one) share the data home, so they find the same instance.
        no_run = {k: v for k, v in env.items() if k != 'XDG_RUNTIME_DIR'}
        for what, other_env in (('without a runtime folder', no_run),
                                ('with another runtime folder', dict(env, XDG_RUNTIME_DIR=other_run))):
            code = launch(['--disable-gpu'], other_env, 'a launch %s ends' % what)
            check(code == 0, 'a launch %s exits with 0 (%d)' % (what, code))
            first.expect('shown true', 'a launch %s shows the first instance\'s window' % what)
            check(True, 'a launch %s shows the first instance\'s window' % what)
            first.send('close')
            first.expect('shown false', 'the window is hidden again')
            check(True, 'the window is hidden again')
        first.send('visible')
        check(first.expect('visible ', 'the probe says whether the window is visible') == 'visible 0',
              'the closed window is hidden, the program runs on')

        first.proc.send_signal(signal.SIGTERM)
        code = ended(first.proc, 'SIGTERM quits')
        check(code == 0, 'SIGTERM quits with status 0 (%d)' % code)
    lines = log_lines(log)
    after_quit = lines[next((i for i, l in enumerate(lines) if l.endswith(' quitting')), len(lines)):]
    for folder in folders:
        check(any(l.endswith('[%s] engine stopped' % folder) for l in after_quit),
              'the runner of %s stopped after quitting' % folder)
    check(os.path.exists(os.path.join(home, 'window-geometry')), 'the window\'s place is kept')

    # Started without --hidden the window shows at once; the session's end
    # quits through the same orderly way.
    os.remove(log)
    shown_at_start(['--disable-gpu'], env, 'without --hidden the window is shown at start',
                   lambda p: check(p.expect('loaded ', 'the shown window loads its page', START) ==
                                   'loaded ok visible=1', 'the page loads in the shown window'))
    lines = log_lines(log)
    check(any(l.endswith(' quitting') for l in lines), 'the session\'s end went through the quit')
    check(sum(l.endswith('engine stopped') for l in lines) == 2, 'every runner stopped')

    # Without a tray icon a hidden window could not be reached: it shows.
    shown_at_start(['--disable-gpu', '--hidden'], env, 'with --hidden but no tray the window is shown')


if __name__ == '__main__':
    try:
        sys.exit(main())
    finally:
        for d in TEMPS:
            shutil.rmtree(d, ignore_errors=True)
