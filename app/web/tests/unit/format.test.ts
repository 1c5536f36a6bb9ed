import { describe, expect, it } from 'vitest';
import { formatBytes, formatCount, formatTime, joinPathOn, plural, shortHead } from '../../src/core/format';
import { osOf, wordsFor } from '../../src/core/platform';

const KB = 1024;
const TB = KB ** 4;

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [102400, '100 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [3.4 * KB ** 2, '3.4 MB'],
    [6.54 * KB ** 3, '6.5 GB'],
    [TB, '1.0 TB'],
    [1023 * TB, '1023 TB'],
    [1024 * TB, '1024 TB'],
    [5000 * TB, '5000 TB'],
  ])('%d bytes read %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('counts', () => {
  it.each([
    [[1, 'change'], '1 change'],
    [[0, 'file'], '0 files'],
    [[1000, 'file'], '1,000 files'],
    [[2, 'repository', 'repositories'], '2 repositories'],
    [[1, 'repository', 'repositories'], '1 repository'],
  ] as [[number, string, string?], string][])('plural %j is %s', ([n, one, many], text) => {
    expect(plural(n, one, many)).toBe(text);
  });

  it('groups digits the US way', () => {
    expect(formatCount(116657)).toBe('116,657');
    expect(formatCount(0)).toBe('0');
  });
});

describe('formatTime in Tokyo', () => {
  const now = new Date(2026, 10, 3, 10, 0, 0).getTime();
  it.each([
    ['early the same day, a UTC day earlier', new Date(2026, 10, 3, 0, 30, 5), '00:30:05'],
    ['the same day', new Date(2026, 10, 3, 9, 5, 7), '09:05:07'],
    ['later the same day', new Date(2026, 10, 3, 23, 59, 59), '23:59:59'],
    ['yesterday', new Date(2026, 10, 2, 23, 59, 59), 'Nov 2 23:59'],
    ['the same day a year before', new Date(2025, 10, 3, 14, 32, 0), 'Nov 3 14:32'],
  ])('%s', (_, at, text) => {
    expect(formatTime(at.getTime(), now)).toBe(text);
  });

  it('runs in the fixed zone', () => {
    expect(new Date(Date.UTC(2026, 0, 1)).getHours()).toBe(9);
  });
});

describe('shortHead', () => {
  it('keeps ten characters, or none', () => {
    expect(shortHead('9f2c41ab07e55d1c0b6a83f4d29e7b1a6c0d5e38')).toBe('9f2c41ab07');
    expect(shortHead(null)).toBe('');
  });
});

describe('joinPath', () => {
  it.each([
    ['/home/a/Code/', 'src/x.txt', '/home/a/Code/src/x.txt'],
    ['/home/a/Code', 'src/x.txt', '/home/a/Code/src/x.txt'],
    // A backslash is part of a name on Linux, in the folder or the file.
    ['/home/a/back\\slash', 'a/b', '/home/a/back\\slash/a/b'],
    ['/home/a/name\\', 'x', '/home/a/name\\/x'],
    ['/home/a/Code', 'odd\\name.txt', '/home/a/Code/odd\\name.txt'],
    ['/home/a/Code/', '', '/home/a/Code/'],
    ['/', 'etc', '/etc'],
  ])('on Linux %s + %s', (folder, rel, joined) => {
    expect(joinPathOn('linux', folder, rel)).toBe(joined);
  });

  it.each([
    ['/Users/a/Code/', 'src/x.txt', '/Users/a/Code/src/x.txt'],
    ['C:\\Code', 'a/b', 'C:\\Code\\a\\b'],
    ['C:\\Code\\', 'a/b', 'C:\\Code\\a\\b'],
    ['c:', 'a', 'c:\\a'],
    ['\\\\nas\\share', 'a/b', '\\\\nas\\share\\a\\b'],
    ['/Users/a/odd\\name', 'x/y', '/Users/a/odd\\name\\x\\y'],
    ['C:\\Code\\', '', 'C:\\Code\\'],
  ])('elsewhere %s + %s', (folder, rel, joined) => {
    expect(joinPathOn('windows', folder, rel)).toBe(joined);
    expect(joinPathOn('mac', folder, rel)).toBe(joined);
  });
});

describe('words by system', () => {
  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36', 'mac', 'Finder', 'Trash', 'menu bar'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 QtWebEngine/6.4.2 Chrome/102.0', 'linux', 'file manager', 'Trash', 'tray'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', 'windows', 'Explorer', 'Recycle Bin', 'tray'],
  ])('%s', (agent, os, fileManager, trash, tray) => {
    expect(osOf(agent)).toBe(os);
    expect(wordsFor[osOf(agent)]).toEqual({ fileManagerName: fileManager, trashName: trash, trayName: tray });
  });
});
