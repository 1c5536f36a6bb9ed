// The tab screens as they stand until each is built: a tab shows its empty
// list. The setup screen lives in setup.tsx.

import { FolderOpen } from 'lucide-preact';
import type { ScreenProps } from './props';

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

export { SetupScreen, type SetupProps } from './setup';
