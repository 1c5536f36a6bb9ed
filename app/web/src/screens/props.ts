import type { FolderStatus } from '../core/types';

export type TabKey = 'activity' | 'folders' | 'repos' | 'files' | 'history' | 'conflicts' | 'settings';

/** What the main window hands every tab screen. */
export interface ScreenProps {
  folders: FolderStatus[];
  folder: FolderStatus;
  setFolder: (path: string) => void;
  reload: () => void;
  go: (tab: TabKey) => void;
}
