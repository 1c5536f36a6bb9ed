// The screens of the main window's tabs, and the setup screen.

export { ActivityScreen } from './ActivityScreen';
export { FoldersScreen } from './FoldersScreen';
export { RepositoriesScreen } from './RepositoriesScreen';
export { WhatSyncsScreen } from './WhatSyncsScreen';
export { HistoryScreen } from './HistoryScreen';
export { ConflictsScreen } from './ConflictsScreen';
export { SettingsScreen } from './SettingsScreen';

export { SetupScreen, type SetupProps } from './setup';
