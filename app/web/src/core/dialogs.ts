// The shell's file dialogs; outside the shell, sample answers at once.

import * as bridge from './bridge';

const TEXT_FILES = [{ name: 'Text', extensions: ['txt'] }];

function onePath(answer: unknown): string | undefined {
  return typeof answer === 'string' ? answer : undefined;
}

export async function pickFolder(title: string): Promise<string | undefined> {
  if (!bridge.insideShell) return title.includes('vault') ? 'E:\\Fernhold vault' : 'C:\\Users\\you\\Code';
  return onePath(await bridge.openDialog({ title, directory: true, multiple: false, filters: [] }));
}

export async function pickSetupFile(title: string): Promise<string | undefined> {
  if (!bridge.insideShell) return 'C:\\Users\\you\\Downloads\\Fernhold setup.txt';
  return onePath(await bridge.openDialog({ title, directory: false, multiple: false, filters: TEXT_FILES }));
}

export async function pickSavePath(title: string, defaultName: string): Promise<string | undefined> {
  if (!bridge.insideShell) return `C:\\Users\\you\\Desktop\\${defaultName}`;
  return onePath(await bridge.saveDialog({ title, defaultPath: defaultName, filters: TEXT_FILES }));
}
