// What every screen uses: a poll of one reader, a tracker for the user's
// actions, and a short notice.

import { h, type ComponentChild } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from './api';
import { isShown } from './shown';

export const TOAST_MS = 3500;

export interface Poll<T> {
  /** The last answer of the current start, or undefined until one came. */
  data: T | undefined;
  error: string | undefined;
  reload: () => void;
}

interface Answer<T> {
  generation: number;
  data?: T;
  error?: string;
}

/**
 * Calls `reader` when the element is put on screen and again whenever one of
 * `restart` changes, then every `interval` ms while the window is shown.
 * A restart empties the data, and an answer to a call made before the latest
 * restart is dropped: after switching folders nothing shows, or acts on, the
 * previous folder's rows.
 */
export function usePoll<T>(reader: () => Promise<T>, interval?: number, restart: unknown[] = []): Poll<T> {
  const readerRef = useRef(reader);
  readerRef.current = reader;
  const generation = useRef(0);
  // Counted during render, so that the render that brings new restart values
  // already hides the old data, before the effect below runs.
  const restartRef = useRef<unknown[] | undefined>(undefined);
  if (restartRef.current === undefined || changed(restartRef.current, restart)) {
    restartRef.current = restart;
    generation.current++;
  }
  const [answer, setAnswer] = useState<Answer<T>>({ generation: 0 });

  const read = useCallback(() => {
    const asked = generation.current;
    let pending: Promise<T>;
    try {
      pending = readerRef.current();
    } catch (e) {
      pending = Promise.reject(e);
    }
    pending.then(
      (data) => {
        if (asked === generation.current) setAnswer({ generation: asked, data });
      },
      (e) => {
        if (asked === generation.current)
          setAnswer((last) => ({
            generation: asked,
            data: last.generation === asked ? last.data : undefined,
            error: errorText(e),
          }));
      },
    );
  }, []);

  useEffect(() => {
    read();
    if (!interval) return undefined;
    const timer = setInterval(() => {
      if (isShown()) read();
    }, interval);
    return () => clearInterval(timer);
  }, restart);

  // Going away counts as a restart: late answers find nobody.
  useEffect(
    () => () => {
      generation.current++;
    },
    [],
  );

  const current = answer.generation === generation.current;
  return {
    data: current ? answer.data : undefined,
    error: current ? answer.error : undefined,
    reload: read,
  };
}

function changed(a: unknown[], b: unknown[]): boolean {
  return a.length !== b.length || a.some((v, i) => !Object.is(v, b[i]));
}

export interface Action {
  busy: string | undefined;
  error: string | undefined;
  /** Runs `work` as the action `name`; true when it succeeded. Never throws. */
  run: (name: string, work: () => Promise<unknown>) => Promise<boolean>;
  clearError: () => void;
}

export function useAction(): Action {
  const [busy, setBusy] = useState<string | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const run = useCallback(async (name: string, work: () => Promise<unknown>) => {
    setBusy(name);
    setError(undefined);
    try {
      await work();
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setBusy(undefined);
    }
  }, []);
  const clearError = useCallback(() => setError(undefined), []);
  return { busy, error, run, clearError };
}

export interface Toast {
  show: (text: string) => void;
  element: ComponentChild;
}

/** A notice that goes TOAST_MS after its text last changed. */
export function useToast(): Toast {
  const [text, setText] = useState<string | undefined>(undefined);
  useEffect(() => {
    if (text === undefined) return undefined;
    const timer = setTimeout(() => setText(undefined), TOAST_MS);
    return () => clearTimeout(timer);
  }, [text]);
  const show = useCallback((t: string) => setText(t), []);
  return { show, element: text === undefined ? null : h('div', { class: 'toast' }, text) };
}
