// Numbers, sizes, times and paths as the screens write them.

import { os as currentOs, type Os } from './platform';

const units = ['KB', 'MB', 'GB', 'TB'];

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  // Rounded only after the unit is chosen: 1048575 bytes read "1024 KB".
  return `${value >= 100 ? value.toFixed(0) : value.toFixed(1)} ${units[unit]}`;
}

const counts = new Intl.NumberFormat('en-US');

export function formatCount(n: number): string {
  return counts.format(n);
}

export function plural(n: number, singular: string, pluralWord = `${singular}s`): string {
  return `${formatCount(n)} ${n === 1 ? singular : pluralWord}`;
}

const two = (n: number) => String(n).padStart(2, '0');

/** Local time: "09:05:07" today, else "Nov 3 14:32" (month and day in the user's locale). */
export function formatTime(ms: number, now: number = Date.now()): string {
  const at = new Date(ms);
  const today = new Date(now);
  const hm = `${two(at.getHours())}:${two(at.getMinutes())}`;
  if (
    at.getFullYear() === today.getFullYear() &&
    at.getMonth() === today.getMonth() &&
    at.getDate() === today.getDate()
  ) {
    return `${hm}:${two(at.getSeconds())}`;
  }
  return `${at.toLocaleDateString(undefined, { month: 'short', day: 'numeric' })} ${hm}`;
}

export function shortHead(head: string | null | undefined): string {
  return head ? head.slice(0, 10) : '';
}

/**
 * A path inside a folder, from the folder's path and a "/"-separated relative
 * path. On Linux "\" is an ordinary character of a name, so "/" always joins;
 * elsewhere a folder written with a drive letter or a backslash takes
 * backslashes.
 */
export function joinPathOn(os: Os, folder: string, relative: string): string {
  if (relative === '') return folder;
  if (os === 'linux') return `${folder.replace(/\/+$/, '')}/${relative}`;
  const sep = /^[A-Za-z]:/.test(folder) || folder.includes('\\') ? '\\' : '/';
  return `${folder.replace(/[/\\]+$/, '')}${sep}${relative.replaceAll('/', sep)}`;
}

export function joinPath(folder: string, relative: string): string {
  return joinPathOn(currentOs, folder, relative);
}
