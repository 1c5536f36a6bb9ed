// The tab screens as they stand until each is built: a tab shows its empty
// list. The setup screen lives in setup.tsx.

import type { ScreenProps } from './props';

export { ActivityScreen } from './ActivityScreen';
export { FoldersScreen } from './FoldersScreen';
export { RepositoriesScreen } from './RepositoriesScreen';
export { WhatSyncsScreen } from './WhatSyncsScreen';

const Empty = ({ children }: { children?: preact.ComponentChildren }) => <div class="empty">{children}</div>;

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
