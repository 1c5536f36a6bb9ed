import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '../../src/core/api';
import { formatTime } from '../../src/core/format';
import type { ChangedFile, Conflict, UpdateStatus } from '../../src/core/types';
import { newFolder } from '../../src/mock/mock';
import { keptText, madeText } from '../../src/screens/ConflictsScreen';
import { filterHistory, HistoryScreen, type ChangeKind } from '../../src/screens/HistoryScreen';
import type { ScreenProps } from '../../src/screens/props';
import {
  diagnosticsName,
  keepDaysTyped,
  settingsWordsFor,
  SettingsScreen,
  updateRow,
  type UpdateRow,
} from '../../src/screens/SettingsScreen';
import { flush } from './settle';

const NOW = Date.UTC(2026, 10, 3, 12, 0, 0);

const status = (fields: Partial<UpdateStatus>): UpdateStatus => ({
  canUpdate: true,
  whyNot: null,
  current: '0.1.0',
  checkedMs: null,
  checking: false,
  available: null,
  notes: '',
  ready: false,
  error: null,
  auto: true,
  ...fields,
});

describe('the Updates row', () => {
  const looked = NOW - 20 * 60_000;
  it.each<[string, Partial<UpdateStatus>, UpdateRow]>([
    [
      'cannot update, whatever else it says',
      { canUpdate: false, whyNot: 'installed by the system', ready: true, available: '0.2.0', checking: true },
      { text: 'Fernhold 0.1.0: installed by the system', tone: 'faint' },
    ],
    [
      'ready wins over checking',
      { ready: true, available: '0.2.0', checking: true, checkedMs: looked },
      { text: 'Fernhold 0.2.0 is ready (this is 0.1.0)', tone: 'tone-ok', button: 'restart' },
    ],
    [
      'checking wins over a download',
      { checking: true, available: '0.2.0' },
      { text: 'Fernhold 0.1.0: looking for updates…', button: 'check-disabled' },
    ],
    [
      'downloading',
      { available: '0.2.0', checkedMs: looked },
      { text: 'Fernhold 0.1.0: downloading 0.2.0…', button: 'check' },
    ],
    [
      'up to date',
      { checkedMs: looked },
      { text: `Fernhold 0.1.0, up to date (looked at ${formatTime(looked, NOW)})`, button: 'check' },
    ],
    ['never looked', {}, { text: 'Fernhold 0.1.0', button: 'check' }],
  ])('%s', (_, fields, row) => {
    expect(updateRow(status(fields), NOW)).toEqual(row);
  });

  it('is a spinner until the first status', () => {
    expect(updateRow(undefined)).toBeUndefined();
  });
});

describe('keep days', () => {
  it.each([
    ['30', 30],
    ['045', 45],
    [' 45 ', 45],
    ['0', 0],
    ['3651', 3651],
    ['4.5', undefined],
    ['abc', undefined],
    ['-1', undefined],
    ['+5', undefined],
    ['1e3', undefined],
    ['', undefined],
    ['  ', undefined],
  ])('"%s" is typed as %s', (text, days) => {
    expect(keepDaysTyped(text)).toBe(days);
  });
});

describe('the diagnostics file', () => {
  // The unit tests run in Asia/Tokyo, nine hours ahead of UTC.
  it.each([
    [Date.UTC(2026, 10, 3, 9, 12, 59), 'Fernhold diagnostics 2026-11-03 0912.txt'],
    // Already the next day in Tokyo; the name keeps the UTC day.
    [Date.UTC(2026, 10, 3, 23, 5, 0), 'Fernhold diagnostics 2026-11-03 2305.txt'],
    [Date.UTC(2027, 0, 1, 0, 0, 0), 'Fernhold diagnostics 2027-01-01 0000.txt'],
  ])('at %d is named %s', (ms, name) => {
    expect(new Date(ms).getHours()).not.toBe(new Date(ms).getUTCHours());
    expect(diagnosticsName(new Date(ms))).toBe(name);
  });
});

describe('words', () => {
  it('name the tray, the file manager’s world and logging in on Linux', () => {
    const linux = settingsWordsFor.linux;
    expect(linux.loginLabel).toBe('Start at login');
    expect(linux.loginWhen).toBe('log in');
    expect(linux.closing).toContain('tray');
    expect(linux.locks).not.toContain('oplock');
    expect(settingsWordsFor.windows.loginLabel).toBe('Start at sign-in');
    expect(settingsWordsFor.windows.loginWhen).toBe('sign in to Windows');
  });
});

const file = (path: string, by: string, deleted: boolean): ChangedFile => ({ path, by, deleted, atMs: NOW, versions: 2 });

const FILES = [
  file('src/main.ts', 'WORKSTATION', false),
  file('src/old.ts', 'LAPTOP', true),
  file('docs/Readme.md', 'LAPTOP', false),
  file('notes/todo.txt', 'DESK', true),
];

describe('the history filter', () => {
  it.each<[string, ChangeKind, string[]]>([
    ['', 'all', ['src/main.ts', 'src/old.ts', 'docs/Readme.md', 'notes/todo.txt']],
    ['', 'edited', ['src/main.ts', 'docs/Readme.md']],
    ['', 'deleted', ['src/old.ts', 'notes/todo.txt']],
    [' SRC ', 'all', ['src/main.ts', 'src/old.ts']],
    ['laptop', 'all', ['src/old.ts', 'docs/Readme.md']],
    ['laptop', 'deleted', ['src/old.ts']],
    ['readme', 'edited', ['docs/Readme.md']],
    ['nothing', 'all', []],
  ])('"%s" among %s', (text, kind, paths) => {
    expect(filterHistory(FILES, text, kind).map((f) => f.path)).toEqual(paths);
  });
});

describe('conflicts', () => {
  const c: Conflict = {
    copy: 'src/main (conflict LAPTOP 2026-11-02 143212Z).rs',
    original: 'src/main.rs',
    from: 'LAPTOP',
    when: '2026-11-02 14:32 UTC',
    originalExists: true,
  };
  it('show when the copy was made without " UTC", and say which version was kept', () => {
    expect(madeText(c.when)).toBe('2026-11-02 14:32');
    expect(keptText(c, true)).toBe("Kept LAPTOP's main.rs; the other is in the Trash");
    expect(keptText(c, false)).toBe("Kept this computer's main.rs; the other is in the Trash");
  });
});

describe('screens', () => {
  let root: HTMLElement;
  const folder = newFolder('/home/you/Code', 'Code');
  const props: ScreenProps = { folders: [folder], folder, setFolder: () => {}, reload: () => {}, go: () => {} };

  beforeEach(() => {
    root = document.createElement('div');
    document.body.append(root);
  });
  afterEach(() => {
    act(() => render(null, root));
    root.remove();
    vi.restoreAllMocks();
  });

  const input = (el: HTMLInputElement, value: string) =>
    act(() => {
      el.value = value;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });

  it('History counts the files the filter lets through', async () => {
    const ten = Array.from({ length: 10 }, (_, i) => file(i < 3 ? `src/f${i}.ts` : `docs/d${i}.md`, 'DESK', false));
    vi.spyOn(api, 'historyList').mockResolvedValue({ keepDays: 30, files: ten });
    act(() => render(<HistoryScreen {...props} />, root));
    const count = () => root.querySelector('.filterbar > span.faint') as HTMLElement;
    expect(count().textContent).toBe('');
    expect(count().title).toBe('Versions are kept … days (Settings)');
    await flush();
    expect(count().textContent).toBe('10 files · last 30 days');
    expect(count().title).toBe('Versions are kept 30 days (Settings)');
    await input(root.querySelector('.filterbar input') as HTMLInputElement, 'src/');
    expect(count().textContent).toBe('3 files · last 30 days');
  });

  it('Settings saves keep days only when they are whole days up to 3650', async () => {
    vi.spyOn(api, 'vaultSettings').mockResolvedValue({ keepDays: 30 });
    vi.spyOn(api, 'appInfo').mockRejectedValue('no');
    vi.spyOn(api, 'autostart').mockRejectedValue('no');
    vi.spyOn(api, 'updateStatus').mockRejectedValue('no');
    const save = vi.spyOn(api, 'setVaultSettings').mockResolvedValue(null);
    act(() => render(<SettingsScreen {...props} />, root));
    const field = root.querySelector('input.num') as HTMLInputElement;
    const button = () =>
      [...root.querySelectorAll('button')].find((b) => b.textContent === 'Save') as HTMLButtonElement;
    expect(field.disabled).toBe(true);
    await flush();
    expect(field.value).toBe('30');
    expect(button().disabled).toBe(true);

    for (const [text, enabled] of [
      ['45', true],
      ['3651', false],
      ['abc', false],
      ['4.5', false],
      ['3650', true],
      ['030', false],
    ] as const) {
      await input(field, text);
      expect({ text, enabled: !button().disabled }).toEqual({ text, enabled });
    }

    await input(field, '5000');
    act(() => void field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    await flush();
    expect(save).not.toHaveBeenCalled();

    await input(field, '0');
    act(() => button().click());
    await flush();
    expect(save.mock.calls).toEqual([['/home/you/Code', 0]]);
    expect(root.querySelector('.toast')?.textContent).toBe('Version history off');
    expect(button().disabled).toBe(true);
  });

  it('Settings drops a folder’s settings that answer after another folder was chosen', async () => {
    let answer!: (v: { keepDays: number }) => void;
    vi.spyOn(api, 'vaultSettings')
      .mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)))
      .mockResolvedValueOnce({ keepDays: 7 });
    vi.spyOn(api, 'appInfo').mockRejectedValue('no');
    vi.spyOn(api, 'autostart').mockRejectedValue('no');
    vi.spyOn(api, 'updateStatus').mockRejectedValue('no');
    act(() => render(<SettingsScreen {...props} />, root));
    const other = newFolder('/home/you/Other', 'Other');
    act(() => render(<SettingsScreen {...props} folder={other} />, root));
    await flush();
    answer({ keepDays: 30 });
    await flush();
    expect((root.querySelector('input.num') as HTMLInputElement).value).toBe('7');
  });
});
