// The shell's file dialogs and the clipboard; outside the shell the dialogs
// give sample answers at once.

import * as bridge from './bridge';

const TEXT_FILES = [{ name: 'Text', extensions: ['txt'] }];

function onePath(answer: unknown): string | undefined {
  return typeof answer === 'string' ? answer : undefined;
}

export async function pickFolder(title: string): Promise<string | undefined> {
  if (!bridge.insideShell) return title.includes('vault') ? '/media/you/backup/Fernhold vault' : '/home/you/Code';
  return onePath(await bridge.openDialog({ title, directory: true, multiple: false, filters: [] }));
}

export async function pickSetupFile(title: string): Promise<string | undefined> {
  if (!bridge.insideShell) return '/home/you/Downloads/Fernhold setup.txt';
  return onePath(await bridge.openDialog({ title, directory: false, multiple: false, filters: TEXT_FILES }));
}

export async function pickSavePath(title: string, defaultName: string): Promise<string | undefined> {
  if (!bridge.insideShell) return `/home/you/Desktop/${defaultName}`;
  return onePath(await bridge.saveDialog({ title, defaultPath: defaultName, filters: TEXT_FILES }));
}

/**
 * Puts text on the system clipboard (write only). Inside the shell the web
 * view's clipboard does it, which the shell allows the page.
 */
export function copyText(text: string): Promise<void> {
  if (typeof navigator === 'undefined' || !navigator.clipboard) return Promise.reject(new Error('no clipboard'));
  return navigator.clipboard.writeText(text);
}
