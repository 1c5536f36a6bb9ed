// The Conflicts tab: files changed on two computers in ways that could not be
// merged, each with the other computer's version beside it, and the choice of
// which one keeps the file's name.

import { api } from '../core/api';
import { joinPath } from '../core/format';
import { useAction, usePoll, useToast } from '../core/hooks';
import { trashName } from '../core/platform';
import type { Conflict } from '../core/types';
import { errorBanner, Spinner } from '../core/ui';
import { baseName } from './HistoryScreen';
import type { ScreenProps } from './props';

const CONFLICTS_MS = 3000;
const BUTTONS_WIDTH = 370;

/** "2026-11-02 14:32 UTC" as the table shows it, under "Made (UTC)". */
export const madeText = (when: string) => (when.endsWith(' UTC') ? when.slice(0, -' UTC'.length) : when);

export function keptText(c: Conflict, keepCopy: boolean): string {
  const who = keepCopy ? `${c.from}'s` : "this computer's";
  return `Kept ${who} ${baseName(c.original)}; the other is in the ${trashName}`;
}

export function ConflictsScreen({ folder, reload }: ScreenProps) {
  const list = usePoll(() => api.listConflicts(folder.path), CONFLICTS_MS, [folder.path]);
  const action = useAction();
  const toast = useToast();
  const busy = action.busy !== undefined;

  const keep = async (c: Conflict, keepCopy: boolean) => {
    const ok = await action.run(c.copy, () => api.resolveConflict(folder.path, c.copy, keepCopy));
    if (ok) toast.show(keptText(c, keepCopy));
    list.reload();
    reload();
  };
  const open = (relative: string) => api.openPath(joinPath(folder.path, relative)).catch(() => {});

  return (
    <>
      <div class="hint">
        A file changed on two computers before either synced, in ways that can't be merged (the same lines, or not a
        text file; edits to different lines of a text file are merged on their own). Both versions are kept: one under
        the file's name, the other beside it, named after the computer it came from. Keep one; the other goes to this
        computer's {trashName}, and both stay in the file's History. The choice syncs everywhere.
      </div>
      {action.error && errorBanner(action.error)}
      {/* The fixed columns take 602 px: a narrower window scrolls the table
          sideways rather than squeeze the file's name away. */}
      <table class="grid" style={{ minWidth: 602 + 160 }}>
        <colgroup>
          <col />
          <col style={{ width: 100 }} />
          <col style={{ width: 132 }} />
          {/* Wide enough for the four buttons in the system's own font; a
              long computer name wraps them. */}
          <col style={{ width: BUTTONS_WIDTH }} />
        </colgroup>
        <thead>
          <tr>
            <th>File</th>
            <th title="The computer the other version came from">From</th>
            <th>Made (UTC)</th>
            <th>Keep, or look first</th>
          </tr>
        </thead>
        <tbody>
          {list.data?.map((c) => (
            <tr key={c.copy}>
              <td class="mono" title={`${c.original}\nother version: ${c.copy}`}>
                {c.original}
              </td>
              <td>{c.from}</td>
              <td class="mono dim">{madeText(c.when)}</td>
              <td class="wrap">
                <span class="row" style={{ flexWrap: 'wrap', rowGap: 2 }}>
                  <button
                    class="btn"
                    title="Keep the file under its name; discard the other version"
                    disabled={busy || !c.originalExists}
                    onClick={() => keep(c, false)}
                  >
                    Current
                  </button>
                  <button
                    class="btn"
                    title={`Replace the file with ${c.from}'s version`}
                    disabled={busy}
                    onClick={() => keep(c, true)}
                  >
                    {action.busy === c.copy && <Spinner />} {c.from}'s
                  </button>
                  <span style={{ width: 1, height: 16, background: 'var(--border)', flex: 'none' }} />
                  <button class="btn flat" disabled={!c.originalExists} onClick={() => open(c.original)}>
                    Open current
                  </button>
                  <button class="btn flat" onClick={() => open(c.copy)}>
                    Open other
                  </button>
                </span>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {list.data === undefined ? (
        <div class="empty">
          <Spinner />
        </div>
      ) : (
        list.data.length === 0 && <div class="empty">No conflicts. Every file has one version.</div>
      )}
      {toast.element}
    </>
  );
}
