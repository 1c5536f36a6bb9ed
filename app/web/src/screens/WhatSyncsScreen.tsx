// The What syncs tab: what the folder filter syncs and skips in the selected
// folder and why, a check of one path, the folder's own rules and the
// built-in ones.

import { RefreshCw, Search } from 'lucide-preact';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../core/api';
import { formatBytes, formatCount, joinPath } from '../core/format';
import { useAction, useToast } from '../core/hooks';
import type { Builtin, BuiltinProject, Explained, FolderStatus, Group, Item, Report } from '../core/types';
import { Spinner } from '../core/ui';
import type { ScreenProps } from './props';

/** Synced bytes as a share of all bytes, in percent, with one decimal. */
export function realWorkShare(report: Pick<Report, 'synced' | 'skipped'>): string {
  const sum = report.synced.bytes + report.skipped.bytes;
  return (sum === 0 ? 0 : (report.synced.bytes / sum) * 100).toFixed(1);
}

/** Fill of each "by rule" meter, in percent of the largest group. */
export function reasonMeters(reasons: Group[]): number[] {
  const most = Math.max(1, ...reasons.map((g) => g.skipped.bytes));
  return reasons.map((g) => (g.skipped.bytes / most) * 100);
}

/** Fill of a top-level folder's meter: the synced share of its bytes. */
export function folderMeter(g: Group): number {
  const sum = g.synced.bytes + g.skipped.bytes;
  return (g.synced.bytes / (sum === 0 ? 1 : sum)) * 100;
}

export function markerText(marker: string): string {
  if (marker.startsWith('@')) return `inside ${marker.slice(1)}`;
  if (marker.endsWith('/')) return `${marker.slice(0, -1)} folder`;
  return marker;
}

export function generatedText(entry: string): string {
  const bang = entry.indexOf('!');
  if (bang < 0) return entry;
  const before = entry.slice(0, bang);
  const after = entry.slice(bang + 1);
  return after === '' ? before : `${before} (unless ${after.split('|').join(' or ')} is beside it)`;
}

export function projectPasses(project: BuiltinProject, filter: string): boolean {
  const f = filter.trim().toLowerCase();
  if (f === '') return true;
  return [project.name, ...project.markers, ...project.generated].some((t) => t.toLowerCase().includes(f));
}

/** The rules field's height: one row more than the text has lines, 5 to 14. */
export function editorRows(text: string): number {
  return Math.min(14, Math.max(5, text.split('\n').length + 1));
}

interface Asked {
  path: string;
  answer: Explained;
}

export function PathAnswer({ path, answer }: Asked) {
  if (!answer.exists) return <span class="faint">No such file in this folder.</span>;
  if (answer.syncs) return <span class="tone-ok">Syncs.</span>;
  const inside = answer.at !== null && answer.at !== path.replaceAll('\\', '/') ? ` (inside ${answer.at})` : '';
  const why = `${answer.reason ?? ''}${inside}`;
  return (
    <span class="tone-warn ellipsis selectable" title={why}>
      Skipped: {why}
    </span>
  );
}

export function WhatSyncsScreen({ folder }: ScreenProps) {
  const [report, setReport] = useState<Report | undefined>(undefined);
  const [scanning, setScanning] = useState(false);
  const [path, setPath] = useState('');
  const [asked, setAsked] = useState<Asked | undefined>(undefined);
  const toast = useToast();
  // Answers of any scan but the latest for the folder on screen are dropped.
  const latest = useRef(0);

  const scan = useCallback(() => {
    const id = ++latest.current;
    const current = () => id === latest.current;
    let measured = false;
    setReport(undefined);
    setScanning(true);
    api.scanFolder(folder.path, false).then(
      (quick) => {
        if (current() && !measured) setReport(quick);
      },
      () => {},
    );
    api.scanFolder(folder.path, true).then(
      (full) => {
        if (!current()) return;
        measured = true;
        setReport(full);
        setScanning(false);
      },
      () => {
        if (current()) setScanning(false);
      },
    );
  }, [folder.path]);

  useEffect(() => {
    scan();
    return () => {
      latest.current++;
    };
  }, [scan]);

  const check = () => {
    const asking = path.trim();
    if (asking === '') return;
    api.explainPath(folder.path, asking).then(
      (answer) => setAsked({ path: asking, answer }),
      () => {},
    );
  };

  return (
    <>
      <div class="filterbar">
        <Search size={13} class="faint" />
        <input
          class="input grow mono"
          style={{ maxWidth: 420 }}
          placeholder="Does this path sync?  web/node_modules/react/index.js"
          spellcheck={false}
          value={path}
          onInput={(e) => {
            setPath(e.currentTarget.value);
            setAsked(undefined);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter') check();
          }}
        />
        <button class="btn" disabled={path.trim() === ''} onClick={check}>
          Check
        </button>
        {asked && <PathAnswer {...asked} />}
        <span class="grow" />
        <button class="btn flat" title="Scan again" disabled={scanning} onClick={scan}>
          <RefreshCw size={12} class={scanning ? 'spin' : undefined} />
          Rescan
        </button>
      </div>
      {report === undefined ? (
        <div class="empty">
          <Spinner /> Scanning {folder.name}…
        </div>
      ) : (
        <ReportView
          report={report}
          folder={folder}
          onSaved={() => {
            toast.show('Rules saved; they apply on every computer');
            scan();
          }}
        />
      )}
      {toast.element}
    </>
  );
}

interface ReportProps {
  report: Report;
  folder: FolderStatus;
  onSaved: () => void;
}

function ReportView({ report, folder, onSaved }: ReportProps) {
  const measured = report.measured;
  const reveal = (path: string) => api.revealPath(joinPath(folder.path, path)).catch(() => {});
  const meters = reasonMeters(report.reasons);
  const pathCell = (path: string) => (
    <td class="mono">
      <span class="link" title={path} onClick={() => reveal(path)}>
        {path}
      </span>
    </td>
  );

  return (
    <>
      <div class="details">
        <span class="k">Syncs</span>
        <span class="v">
          <b>{formatBytes(report.synced.bytes)}</b> in {formatCount(report.synced.files)} files
        </span>
        <span class="k">Skips</span>
        {measured ? (
          <span class="v">
            <b>{formatBytes(report.skipped.bytes)}</b> in {formatCount(report.skipped.files)} files,{' '}
            {formatCount(report.skippedFolders)} folders{' '}
            <span class="faint">({realWorkShare(report)}% of this folder is real work)</span>
          </span>
        ) : (
          <span class="v faint row">
            {formatCount(report.skippedFolders)} folders; measuring <Spinner size={11} />
          </span>
        )}
        <span class="k">Rules</span>
        <span class="v dim">
          your rules below first, then each project's .gitignore and the built-in knowledge of what tools generate
          (listed below your rules).
        </span>
      </div>
      <RulesEditor key={folder.path} folder={folder} onSaved={onSaved} />
      <BuiltinRulesTable />
      <div class="split">
        <div>
          <div class="section">Skipped, by rule</div>
          <table class="grid">
            <colgroup>
              <col />
              <col style={{ width: 90 }} />
              <col style={{ width: 80 }} />
              <col style={{ width: 70 }} />
            </colgroup>
            <thead>
              <tr>
                <th>Rule</th>
                <th class="num">Files</th>
                <th class="num">Size</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {report.reasons.map((g, i) => (
                <tr key={g.label}>
                  <td title={g.label}>{g.label}</td>
                  <td class="num">{formatCount(g.skipped.files)}</td>
                  <td class="num">{measured ? formatBytes(g.skipped.bytes) : ''}</td>
                  <td>
                    <Meter percent={meters[i]} muted />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
        <div>
          <div class="section">By top-level folder</div>
          <table class="grid">
            <colgroup>
              <col />
              <col style={{ width: 80 }} />
              <col style={{ width: 80 }} />
              <col style={{ width: 70 }} />
            </colgroup>
            <thead>
              <tr>
                <th>Folder</th>
                <th class="num">Synced</th>
                <th class="num">Skipped</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {report.folders.map((g) => (
                <tr key={g.label}>
                  <td class="mono" title={g.label}>
                    {g.label}
                  </td>
                  <td class="num">{formatBytes(g.synced.bytes)}</td>
                  <td class="num dim">{measured ? formatBytes(g.skipped.bytes) : ''}</td>
                  <td>
                    <Meter percent={folderMeter(g)} />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      </div>
      {measured && report.biggestSkipped.length > 0 && (
        <>
          <div class="section">Biggest skipped folders</div>
          <ItemTable
            items={report.biggestSkipped}
            head={['Rule', 200]}
            cells={(item) => (
              <>
                {pathCell(item.path)}
                <td class="dim">{item.label}</td>
                <td class="num">{formatCount(item.files)}</td>
                <td class="num">{formatBytes(item.bytes)}</td>
              </>
            )}
            files
          />
        </>
      )}
      {report.suspects.length > 0 && (
        <>
          <div class="section">
            <span>
              Synced, but worth a look{' '}
              <span class="faint" style={{ fontWeight: 'normal' }}>
                large files and binaries outside build folders; skip one with .fernholdignore
              </span>
            </span>
          </div>
          <ItemTable
            items={report.suspects}
            head={['Kind', 90]}
            cells={(item) => (
              <>
                {pathCell(item.path)}
                <td class="dim">{item.label}</td>
                <td class="num">{formatBytes(item.bytes)}</td>
              </>
            )}
          />
        </>
      )}
      {measured && (
        <div class="hint faint" style={{ borderBottom: 'none' }}>
          Scanned {formatCount(report.synced.files + report.skipped.files)} files in {report.seconds.toFixed(1)}s.
        </div>
      )}
    </>
  );
}

function Meter({ percent, muted }: { percent: number; muted?: boolean }) {
  return (
    <div class={muted ? 'meter muted' : 'meter'}>
      <div style={{ width: `${percent}%` }} />
    </div>
  );
}

interface ItemTableProps {
  items: Item[];
  head: [label: string, width: number];
  cells: (item: Item) => preact.ComponentChildren;
  files?: boolean;
}

function ItemTable({ items, head: [label, width], cells, files }: ItemTableProps) {
  return (
    <table class="grid">
      <colgroup>
        <col />
        <col style={{ width }} />
        {files && <col style={{ width: 90 }} />}
        <col style={{ width: 80 }} />
      </colgroup>
      <thead>
        <tr>
          <th>Path</th>
          <th>{label}</th>
          {files && <th class="num">Files</th>}
          <th class="num">Size</th>
        </tr>
      </thead>
      <tbody>
        {items.map((item, i) => (
          <tr key={i}>{cells(item)}</tr>
        ))}
      </tbody>
    </table>
  );
}

const RULES_PLACEHOLDER = [
  '# One pattern per line, as in .gitignore. These win over every other rule.',
  '*.bak',
  'data/raw/',
  `!dist/${' '.repeat(10)}bring back something a built-in rule skips`,
].join('\n');

interface EditorProps {
  folder: FolderStatus;
  onSaved: () => void;
}

export function RulesEditor({ folder, onSaved }: EditorProps) {
  const [saved, setSaved] = useState<string | undefined>(undefined);
  const [edited, setEdited] = useState('');
  const action = useAction();

  useEffect(() => {
    let live = true;
    api.rules(folder.path).then(
      (text) => {
        if (!live) return;
        setSaved(text);
        setEdited(text);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [folder.path]);

  const save = async () => {
    const text = edited;
    if (await action.run('rules', () => api.saveRules(folder.path, text))) {
      setSaved(text);
      onSaved();
    }
  };

  return (
    <>
      <div class="section">Your rules</div>
      <div class="details">
        <span class="k" style={{ alignSelf: 'start' }}>
          .fernholdignore
        </span>
        <span class="v">
          <textarea
            class="input mono"
            style={{ width: '100%', maxWidth: 640, display: 'block' }}
            rows={editorRows(edited)}
            spellcheck={false}
            disabled={saved === undefined}
            placeholder={RULES_PLACEHOLDER}
            value={edited}
            onInput={(e) => {
              setEdited(e.currentTarget.value);
              action.clearError();
            }}
          />
        </span>
        <span class="k" />
        <span class="v row">
          <button
            class="btn primary"
            disabled={saved === undefined || edited === saved || action.busy !== undefined}
            onClick={save}
          >
            {action.busy === 'rules' && <Spinner />}
            Save
          </button>
          <button
            class="btn"
            disabled={edited === saved}
            onClick={() => {
              setEdited(saved ?? '');
              action.clearError();
            }}
          >
            Revert
          </button>
          {action.error ? (
            <span class="tone-bad selectable">{action.error}</span>
          ) : (
            <span class="faint">
              Saved in this folder, so it syncs and applies on every computer. A .fernholdignore in a subfolder applies
              below it.
            </span>
          )}
        </span>
      </div>
    </>
  );
}

export function BuiltinRulesTable() {
  const [builtin, setBuiltin] = useState<Builtin | undefined>(undefined);
  const [filter, setFilter] = useState('');

  useEffect(() => {
    let live = true;
    api.builtinRules().then(
      (b) => {
        if (live) setBuiltin(b);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const projects = useMemo(() => builtin?.projects.filter((p) => projectPasses(p, filter)) ?? [], [builtin, filter]);
  if (!builtin) return null;
  const joined = (list: string[]) => list.join('  ');
  const listCell = (list: string[]) => (
    <td class="mono wrap" style={{ whiteSpace: 'pre-wrap' }}>
      {joined(list)}
    </td>
  );

  return (
    <>
      <div class="section">
        <span style={{ flex: 'none' }}>Built-in rules</span>
        <span class="faint ellipsis" style={{ fontWeight: 'normal' }}>
          {builtin.projects.length} kinds of project; a rule above starting with <span class="mono">!</span> brings any
          of it back
        </span>
        <span class="grow" />
        <input
          class="input"
          style={{ width: 200, flex: 'none', fontWeight: 'normal' }}
          placeholder="Filter: next, target, pom.xml…"
          value={filter}
          onInput={(e) => setFilter(e.currentTarget.value)}
        />
      </div>
      <table class="grid">
        <colgroup>
          <col style={{ width: 130 }} />
          <col style={{ width: '28%' }} />
          <col />
        </colgroup>
        <thead>
          <tr>
            <th>Project</th>
            <th>Recognised by</th>
            <th>Skips beside it</th>
          </tr>
        </thead>
        <tbody>
          {projects.map((p, i) => {
            const markers = p.markers.map(markerText);
            return (
              <tr key={i}>
                <td>{p.name}</td>
                <td class="mono" style={{ whiteSpace: 'pre' }} title={markers.join(', ')}>
                  {joined(markers)}
                </td>
                {listCell(p.generated.map(generatedText))}
              </tr>
            );
          })}
          {filter.trim() === '' && (
            <>
              <tr>
                <td>anywhere</td>
                <td class="faint">any folder</td>
                {listCell(builtin.anywhere)}
              </tr>
              <tr>
                <td>marked folders</td>
                <td class="faint">a folder containing</td>
                {listCell(builtin.signatures)}
              </tr>
              <tr>
                <td>clutter files</td>
                <td class="faint">names and endings</td>
                {listCell(builtin.clutter)}
              </tr>
            </>
          )}
        </tbody>
      </table>
    </>
  );
}
