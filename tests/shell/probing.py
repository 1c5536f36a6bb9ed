"""Driving the program built with test hooks (the probe, probe/probe.cpp): it
reports the page's and the window's events on standard output, one line each,
and takes commands on standard input. Shared by the shell's tests.

Every wait has its own bound, and a step that does not happen in it ends the
run at once, naming the step: the steps after it depend on it, and waiting
for each of them in turn would outlast the test's own timeout without saying
where the run stopped."""
import json
import os
import queue
import subprocess
import tempfile
import threading
import time

# What a run may take in all, set by each test below its CTest timeout; the
# run ends itself before that with the step it was waiting for.
BUDGET = 270
# How long one step may take: a program's start until its page has loaded
# or its window shows (or a launch reaching the running instance has ended),
# an answer to one command, and an orderly quit with its engines stopping.
START = 120
ANSWER = 30
QUIT = 60

BEGAN = time.monotonic()
failures = []


class Stopped(Exception):
    """A step that did not happen within its bound."""


def elapsed():
    return time.monotonic() - BEGAN


def bound(limit):
    """The step's own bound, cut to what is left of the run's budget."""
    return max(0.0, min(limit, BUDGET - elapsed()))


def missed(step, limit, waited):
    why = 'within %d s' % limit
    if waited < limit:
        why += ' (the run\'s %d s were used up after %.0f s)' % (BUDGET, elapsed())
    return Stopped('%s: did not happen %s' % (step, why))


def check(ok, what):
    print(('ok   ' if ok else 'FAIL ') + '[%5.1f s] ' % elapsed() + what, flush=True)
    if not ok:
        failures.append(what)


def ended(proc, step, limit=QUIT):
    """The process's exit status once it ends, within the step's bound."""
    waited = bound(limit)
    try:
        return proc.wait(timeout=waited)
    except subprocess.TimeoutExpired:
        raise missed(step, limit, waited) from None


def environment(tmp, home, run):
    """The environment of a program whose data home, runtime, data, cache and
    configuration folders all lie in the temporary folder tmp."""
    env = dict(os.environ)
    env.update({
        'FERNHOLD_HOME': home,
        'XDG_RUNTIME_DIR': run,
        'XDG_DATA_HOME': os.path.join(tmp, 'data'),
        'XDG_CACHE_HOME': os.path.join(tmp, 'cache'),
        'XDG_CONFIG_HOME': os.path.join(tmp, 'config'),
        # The web engine's sandbox cannot start as root (CI runs as root).
        'QTWEBENGINE_DISABLE_SANDBOX': '1',
        'QTWEBENGINE_CHROMIUM_FLAGS': '--disable-gpu',
    })
    return env


class Probe:
    def __init__(self, program, args, env):
        self.stderr = tempfile.NamedTemporaryFile(mode='w+', prefix='fernhold-probe-', suffix='.err')
        self.proc = subprocess.Popen([program] + args, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        self.lines = queue.Queue()
        self.seen = []
        self.ended = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip('\n'))
        self.lines.put(None)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        """Kills the probe if it still runs; shows its standard error when the run failed."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if failures or kind is not None:
            self.stderr.seek(0)
            tail = self.stderr.read().splitlines()[-30:]
            if tail:
                print('  probe stderr: ' + '\n  probe stderr: '.join(tail), flush=True)
        self.stderr.close()

    def send(self, line):
        try:
            self.proc.stdin.write(line + '\n')
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise Stopped('the probe ended (status %s) before it was sent %r'
                          % (self.proc.poll(), line.split(' ')[0])) from None

    def wait_for(self, prefix, limit):
        """The first line not yet taken that starts with prefix; None when none
        came within the bound or the probe ended."""
        for i, line in enumerate(self.seen):
            if line.startswith(prefix):
                return self.seen.pop(i)
        if self.ended:
            return None
        deadline = time.monotonic() + bound(limit)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                self.ended = True
                return None
            print('  probe: ' + line, flush=True)
            if line.startswith(prefix):
                return line
            self.seen.append(line)

    def expect(self, prefix, step, limit=ANSWER):
        """The line starting with prefix; ends the run, naming the step, when it
        does not come in time."""
        waited = bound(limit)
        line = self.wait_for(prefix, limit)
        if line is not None:
            return line
        if self.ended:
            raise Stopped('%s: the probe ended (status %s) before %r'
                          % (step, self.proc.wait(), prefix))
        raise missed(step, limit, waited)

    def js(self, code):
        """Runs code in the page. It goes as one line (the page's policy allows
        no eval to carry newlines), so it must hold no line comments and must
        not lean on line ends between statements."""
        self.send('js ' + ' '.join(code.split('\n')))

    def ask(self, expression, step, limit=ANSWER):
        """The value of a JavaScript expression in the page, awaited when it is
        a promise; a failure in the page ends the run, naming the step."""
        self.asked = getattr(self, 'asked', 0) + 1
        name = 'answer%d' % self.asked
        self.js("""Promise.resolve().then(async () => (%s)).then(
  (v) => console.log('probe %s ' + JSON.stringify(v === undefined ? null : v)),
  (e) => console.log('probe %s-failed ' + JSON.stringify(String(e))))""" % (expression, name, name))
        line = self.expect('console probe %s' % name, step, limit)
        if line.startswith('console probe %s-failed ' % name):
            raise Stopped('%s: %s' % (step, json.loads(line[len('console probe %s-failed ' % name):])))
        return json.loads(line[len('console probe %s ' % name):])

    def until(self, condition, step, limit=ANSWER):
        """Waits in the page until the JavaScript expression condition holds;
        ends the run, naming the step, when it does not within the bound."""
        waited = bound(limit)
        held = self.ask("""await new Promise((done) => {
  const end = Date.now() + %d;
  const tick = () => {
    let v = false;
    try { v = (%s); } catch (e) {}
    if (v || Date.now() > end) done(!!v); else setTimeout(tick, 100);
  };
  tick();
})""" % (int(waited * 1000), condition), step, limit + 10)
        if not held:
            raise missed(step, limit, waited)
        check(True, step)


def probe_value(p, name):
    """The value the page's console line "probe NAME VALUE" gives."""
    line = p.expect('console probe ' + name + ' ', 'the page answers %r' % name)
    return json.loads(line[len('console probe ' + name + ' '):])


def log_lines(path, quiet=False):
    with open(path) as f:
        lines = f.read().splitlines()
    if not quiet:
        print('  log: ' + '\n  log: '.join(lines), flush=True)
    return lines


