// Long tables draw only the rows in and near the view of their scrolling
// area: a feed of 500 items or hundreds of repositories then cost what a
// screenful costs, at the first drawing and at every poll after it.

import type { ComponentChildren, Ref } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

// Rows drawn beyond each edge of the view, in pixels, so that scrolling shows
// drawn rows while the next ones are made.
const MARGIN = 800;
// Height of a table row until one is measured.
const ROW_ESTIMATE = 23;

interface Props<T> {
  items: T[];
  /** Names an item's block of rows; a measured height stays with its key. */
  keyOf: (item: T, index: number) => string;
  /** How many rows an item draws, for the estimate of its height. */
  rowsOf?: (item: T) => number;
  /** The table's column count, for the filler rows. */
  columns: number;
  /** The rows of one item. */
  children: (item: T, index: number) => ComponentChildren;
}

function scrollingArea(el: Element): Element {
  for (let up = el.parentElement; up; up = up.parentElement) {
    const overflow = getComputedStyle(up).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return up;
  }
  return document.documentElement;
}

// Stands for the rows that are not drawn.
const filler = (columns: number, height: number, ref?: Ref<HTMLTableSectionElement>) => (
  <tbody ref={ref} aria-hidden="true">
    <tr class="filler">
      <td colSpan={columns} style={{ height, padding: 0, border: 'none' }} />
    </tr>
  </tbody>
);

/**
 * The bodies of a table: one `tbody` per item in view, and fillers of the
 * height of the items above and below it. Place it after the `thead`.
 */
export function Windowed<T>({ items, keyOf, rowsOf, columns, children }: Props<T>) {
  // The filler below the rows, always there: it leads to the table.
  const end = useRef<HTMLTableSectionElement>(null);
  const heights = useRef(new Map<string, number>());
  // The part of the rows' area in view, in pixels from its top.
  const [band, setBand] = useState({ from: 0, to: typeof window === 'undefined' ? 0 : window.innerHeight });
  const [, remeasured] = useState(0);

  // Where the view stands, after every drawing (the list or the window may
  // have changed size) and at every scroll.
  const area = useRef<Element | undefined>(undefined);
  const place = () => {
    const table = end.current?.closest('table');
    if (!table) return;
    area.current ??= scrollingArea(table);
    const view = area.current.getBoundingClientRect();
    // The rows' area begins under the header.
    const origin = (table.tHead ?? table).getBoundingClientRect()[table.tHead ? 'bottom' : 'top'];
    const from = view.top - origin;
    const to = view.bottom - origin;
    setBand((b) => (Math.abs(b.from - from) < 1 && Math.abs(b.to - to) < 1 ? b : { from, to }));
  };
  useLayoutEffect(() => {
    const table = end.current?.closest('table');
    if (!table) return undefined;
    const scrolled = (area.current ??= scrollingArea(table));
    let frame = 0;
    const later = () => {
      if (!frame)
        frame = requestAnimationFrame(() => {
          frame = 0;
          place();
        });
    };
    scrolled.addEventListener('scroll', later, { passive: true });
    window.addEventListener('resize', later);
    return () => {
      scrolled.removeEventListener('scroll', later);
      window.removeEventListener('resize', later);
      cancelAnimationFrame(frame);
    };
  }, []);

  const keys = items.map(keyOf);
  const height = (i: number) => heights.current.get(keys[i]) ?? (rowsOf ? rowsOf(items[i]) : 1) * ROW_ESTIMATE;
  let first = 0;
  let before = 0;
  while (first < items.length && before + height(first) < band.from - MARGIN) before += height(first++);
  let last = first;
  let bottom = before;
  while (last < items.length && bottom < band.to + MARGIN) bottom += height(last++);
  let after = 0;
  for (let i = last; i < items.length; i++) after += height(i);

  // Keep the real heights of the drawn items; estimates that were wrong move
  // the fillers once.
  useLayoutEffect(() => {
    let changed = false;
    for (const el of end.current?.closest('table')?.tBodies ?? []) {
      const key = el.dataset.key;
      if (key === undefined) continue;
      const h = el.getBoundingClientRect().height;
      if (h > 0 && Math.abs((heights.current.get(key) ?? -1) - h) >= 0.5) {
        heights.current.set(key, h);
        changed = true;
      }
    }
    if (changed) remeasured((n) => n + 1);
    place();
  });

  const shown = [];
  for (let i = first; i < last; i++) {
    shown.push(
      <tbody key={keys[i]} data-key={keys[i]}>
        {children(items[i], i)}
      </tbody>,
    );
  }
  return (
    <>
      {/* Only where rows are left out above: an empty one would part the
          header's line from the first row's. */}
      {before > 0 && filler(columns, before)}
      {shown}
      {filler(columns, after, end)}
    </>
  );
}
