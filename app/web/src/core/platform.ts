// Words for the places that differ between systems: the file manager, the
// wastebasket and the status icon's place.

export type Os = 'mac' | 'linux' | 'windows';

export function osOf(userAgent: string): Os {
  if (userAgent.includes('Mac OS X')) return 'mac';
  if (userAgent.includes('Linux') && !userAgent.includes('Android')) return 'linux';
  return 'windows';
}

export const os: Os = osOf(typeof navigator === 'undefined' ? '' : navigator.userAgent);
export const isMac = os === 'mac';
export const isLinux = os === 'linux';

export interface Words {
  fileManagerName: string;
  trashName: string;
  trayName: string;
}

export const wordsFor: Record<Os, Words> = {
  mac: { fileManagerName: 'Finder', trashName: 'Trash', trayName: 'menu bar' },
  linux: { fileManagerName: 'file manager', trashName: 'Trash', trayName: 'tray' },
  windows: { fileManagerName: 'Explorer', trashName: 'Recycle Bin', trayName: 'tray' },
};

export const { fileManagerName, trashName, trayName } = wordsFor[os];
