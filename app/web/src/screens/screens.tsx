// The tab screens and the setup screen as they stand until each is built:
// a tab shows its empty list, setup its heading.

import { FolderOpen } from 'lucide-preact';
import type { ScreenProps } from './props';
import { Logo } from '../core/ui';

const Empty = ({ children }: { children?: preact.ComponentChildren }) => <div class="empty">{children}</div>;

export function ActivityScreen(_: ScreenProps) {
  return <Empty>Nothing has happened yet. Changes show up here as they sync.</Empty>;
}

export function FoldersScreen(_: ScreenProps) {
  return <Empty />;
}

export function ReposScreen({ folder }: ScreenProps) {
  return (
    <Empty>
      No git repositories in {folder.name} yet. <FolderOpen size={12} /> Clone one into it and it shows up here.
    </Empty>
  );
}

export function WhatSyncsScreen(_: ScreenProps) {
  return <Empty />;
}

export function HistoryScreen(_: ScreenProps) {
  return <Empty />;
}

export function ConflictsScreen(_: ScreenProps) {
  return <Empty>No conflicts. Every file has one version.</Empty>;
}

export function SettingsScreen(_: ScreenProps) {
  return <Empty />;
}

export interface SetupProps {
  /** Folders existed when the screen was shown. */
  adding: boolean;
  /** Called with the path of a folder that now syncs (none: the first). */
  onDone: (path?: string) => void;
  /** Present only when the user came through "Add folder". */
  onCancel?: () => void;
}

export function SetupScreen({ adding, onCancel }: SetupProps) {
  return (
    <div class="setup">
      <div class="setup-form">
        <h1 class="row">
          <Logo size={18} />
          {adding ? 'Add a folder' : 'Set up Fernhold'}
        </h1>
        <p class="lede">
          Syncs real files between your computers, through an encrypted vault in storage you own. Junk (.git,
          node_modules, builds) stays home.
        </p>
        {onCancel && (
          <div class="row">
            <button class="btn" onClick={onCancel}>
              Cancel
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
