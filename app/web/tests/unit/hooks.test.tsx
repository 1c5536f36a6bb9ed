import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TOAST_MS, useAction, usePoll, useToast, type Action, type Poll, type Toast } from '../../src/core/hooks';
import { deferred, flush } from './settle';

let root: HTMLElement;
let visibility: DocumentVisibilityState = 'visible';

beforeEach(() => {
  vi.useFakeTimers();
  visibility = 'visible';
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
  root = document.createElement('div');
  document.body.append(root);
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
  vi.useRealTimers();
});


// Renders usePoll and keeps what it gave last.
function poll<T>(reader: () => Promise<T>, interval: number | undefined, restart: unknown) {
  const seen: { current?: Poll<T> } = {};
  function Probe({ r }: { r: unknown }) {
    seen.current = usePoll(reader, interval, [r]);
    return null;
  }
  act(() => render(<Probe r={restart} />, root));
  return {
    seen,
    restart: (r: unknown) => act(() => render(<Probe r={r} />, root)),
  };
}

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });


describe('usePoll', () => {
  it('calls at once even while hidden, and skips its ticks until the page is visible', async () => {
    visibility = 'hidden';
    const reader = vi.fn(async () => 'x');
    const { seen } = poll(reader, 1500, 'a');
    expect(reader).toHaveBeenCalledTimes(1);
    await flush();
    expect(seen.current!.data).toBe('x');

    await advance(4500);
    expect(reader).toHaveBeenCalledTimes(1);

    visibility = 'visible';
    await advance(1500);
    expect(reader).toHaveBeenCalledTimes(2);
  });

  it('polls every interval while visible and stops when it goes away', async () => {
    const reader = vi.fn(async () => 1);
    poll(reader, 1000, 'a');
    await advance(3000);
    expect(reader).toHaveBeenCalledTimes(4);
    act(() => render(null, root));
    await advance(5000);
    expect(reader).toHaveBeenCalledTimes(4);
  });

  it('empties the data on a restart, in the same render', async () => {
    const { seen, restart } = poll(async () => 'rows', 2000, 'folder A');
    await flush();
    expect(seen.current!.data).toBe('rows');
    restart('folder B');
    expect(seen.current!.data).toBeUndefined();
    await flush();
    expect(seen.current!.data).toBe('rows');
  });

  it('drops an answer that belongs to an earlier start', async () => {
    const calls: { folder: string; answer: ReturnType<typeof deferred<string>> }[] = [];
    let folder = 'A';
    const reader = () => {
      const answer = deferred<string>();
      calls.push({ folder, answer });
      return answer.promise;
    };
    const { seen, restart } = poll(reader, 1000, folder);
    await advance(1000);
    expect(calls.map((c) => c.folder)).toEqual(['A', 'A']);
    folder = 'B';
    restart(folder);

    // An answer for A that comes after the switch shows nowhere.
    calls[0].answer.resolve('rows of A');
    await flush();
    expect(seen.current!.data).toBeUndefined();

    calls[2].answer.resolve('rows of B');
    await flush();
    expect(seen.current!.data).toBe('rows of B');

    // Nor does a failure of A, or a late success, change B's rows.
    calls[1].answer.reject('A failed');
    await flush();
    expect(seen.current!.error).toBeUndefined();
    expect(seen.current!.data).toBe('rows of B');
  });

  it('keeps the last data on a failure and clears the error on the next success', async () => {
    let fail = false;
    const reader = async () => {
      if (fail) throw new Error('storage: connection reset');
      return 'rows';
    };
    const { seen } = poll(reader, 1000, 'a');
    await flush();
    fail = true;
    await advance(1000);
    expect(seen.current!.data).toBe('rows');
    expect(seen.current!.error).toBe('storage: connection reset');
    fail = false;
    act(() => seen.current!.reload());
    await flush();
    expect(seen.current!.error).toBeUndefined();
  });

  it('calls the newest reader', async () => {
    const first = vi.fn(async () => 1);
    const second = vi.fn(async () => 2);
    const seen: { current?: Poll<number> } = {};
    function Probe({ reader }: { reader: () => Promise<number> }) {
      seen.current = usePoll(reader, 1000);
      return null;
    }
    act(() => render(<Probe reader={first} />, root));
    act(() => render(<Probe reader={second} />, root));
    await advance(1000);
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).toHaveBeenCalledTimes(1);
    expect(seen.current!.data).toBe(2);
  });
});

describe('useAction', () => {
  function tracker() {
    const seen: { current?: Action } = {};
    function Probe() {
      seen.current = useAction();
      return null;
    }
    act(() => render(<Probe />, root));
    return seen;
  }

  it.each([
    ['succeeds', () => Promise.resolve(7), true, undefined],
    ['fails with a text', () => Promise.reject('that folder is already syncing'), false, 'that folder is already syncing'],
    ['fails with an Error', () => Promise.reject(new Error('mock: unknown command x')), false, 'mock: unknown command x'],
    ['throws at once', () => { throw new Error('bad'); }, false, 'bad'],
  ])('is busy while the work runs and clears busy when it %s', async (_, work, ok, error) => {
    const seen = tracker();
    const gate = deferred<void>();
    let result: boolean | undefined;
    act(() => {
      seen.current!.run('save', async () => {
        await gate.promise;
        return work();
      }).then((r) => (result = r));
    });
    expect(seen.current!.busy).toBe('save');
    gate.resolve();
    await flush();
    expect(result).toBe(ok);
    expect(seen.current!.busy).toBeUndefined();
    expect(seen.current!.error).toBe(error);
  });

  it('clears the last error when the next action starts, and on request', async () => {
    const seen = tracker();
    await act(async () => {
      await seen.current!.run('a', () => Promise.reject('no'));
    });
    expect(seen.current!.error).toBe('no');
    const gate = deferred<void>();
    act(() => void seen.current!.run('b', () => gate.promise));
    expect(seen.current!.error).toBeUndefined();
    gate.resolve();
    await act(async () => {
      await seen.current!.run('c', () => Promise.reject('again'));
    });
    act(() => seen.current!.clearError());
    expect(seen.current!.error).toBeUndefined();
  });
});

describe('useToast', () => {
  it(`shows a text for ${TOAST_MS} ms after it last changed`, async () => {
    const seen: { current?: Toast } = {};
    function Probe() {
      seen.current = useToast();
      return <>{seen.current.element}</>;
    }
    act(() => render(<Probe />, root));
    expect(root.querySelector('.toast')).toBeNull();

    act(() => seen.current!.show('Setup text copied'));
    expect(root.querySelector('.toast')!.textContent).toBe('Setup text copied');
    await advance(3000);

    act(() => seen.current!.show('Saved'));
    await advance(TOAST_MS - 1);
    expect(root.querySelector('.toast')!.textContent).toBe('Saved');
    await advance(1);
    expect(root.querySelector('.toast')).toBeNull();
  });
});
