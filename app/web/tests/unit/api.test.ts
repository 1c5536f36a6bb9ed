import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Bridge } from '../../src/core/bridge';
import type { StorageInput } from '../../src/core/types';

// `insideShell` is fixed when the modules load, so each test loads them anew
// after it has put (or not put) a bridge on the window.
async function load() {
  vi.resetModules();
  return {
    api: await import('../../src/core/api'),
    shown: await import('../../src/core/shown'),
    dialogs: await import('../../src/core/dialogs'),
  };
}

function fakeBridge(answers: Record<string, string> = {}) {
  const listeners = new Map<string, (payload: string) => void>();
  const bridge = {
    invoke: vi.fn(async (name: string, _args: string) => {
      if (name in answers) return answers[name];
      throw `Command ${name} not found`;
    }),
    listen: vi.fn((event: string, handler: (payload: string) => void) => {
      listeners.set(event, handler);
    }),
    openDialog: vi.fn(async (_options: string) => '"/home/you/Code"'),
    saveDialog: vi.fn(async (_options: string) => 'null'),
    emit: (event: string, payload: string) => listeners.get(event)?.(payload),
  };
  window.fernholdBridge = bridge satisfies Bridge;
  return bridge;
}

const storage: StorageInput = { kind: 'folder', path: '/mnt/backup/vault' };

beforeEach(() => {
  delete window.fernholdBridge;
});

afterEach(() => {
  delete window.fernholdBridge;
  vi.doUnmock('../../src/mock/mock');
  vi.useRealTimers();
});

describe('callCommand without a bridge', () => {
  it('answers from the sample back end, and shows its failures as their message', async () => {
    const { api } = await load();
    const overview = await api.api.overview();
    expect(overview.folders.map((f) => f.name)).toEqual(['Code', 'clients']);
    const failure = await api.callCommand('no_such_command').catch(api.errorText);
    expect(failure).toBe('mock: unknown command no_such_command');
  });

  it('answers the dialogs with sample paths at once', async () => {
    const { dialogs } = await load();
    expect(await dialogs.pickFolder('Choose the vault folder')).toBe('/media/you/backup/Fernhold vault');
    expect(await dialogs.pickFolder('Choose the folder to sync')).toBe('/home/you/Code');
    expect(await dialogs.pickSetupFile('Open')).toBe('/home/you/Downloads/Fernhold setup.txt');
    expect(await dialogs.pickSavePath('Save', 'Fernhold recovery key.txt')).toBe(
      '/home/you/Desktop/Fernhold recovery key.txt',
    );
  });
});

describe('callCommand inside the shell', () => {
  it('sends the name and the arguments as JSON to the bridge, never loading the sample back end', async () => {
    const sampleLoaded = vi.fn();
    vi.doMock('../../src/mock/mock', () => {
      sampleLoaded();
      return { mock: async () => null };
    });
    const bridge = fakeBridge({ add_folder: 'null', overview: '{"folders":[],"state":"synced"}' });
    const { api } = await load();

    expect(await api.api.addFolder('/home/you/Code', storage, 'pass phrase', 'laptop')).toBeNull();
    const [name, args] = bridge.invoke.mock.calls[0];
    expect(name).toBe('add_folder');
    expect(args).toBe(
      '{"folder":"/home/you/Code","storage":{"kind":"folder","path":"/mnt/backup/vault"},' +
        '"passphrase":"pass phrase","recoveryKey":null,"deviceName":"laptop"}',
    );

    await api.api.addFolder('/home/you/Code', storage, '', 'laptop', 'ABCDE-FGHJK');
    expect(JSON.parse(bridge.invoke.mock.calls[1][1]).recoveryKey).toBe('ABCDE-FGHJK');

    await api.callCommand('overview');
    expect(bridge.invoke.mock.calls[2][1]).toBe('{}');
    expect(sampleLoaded).not.toHaveBeenCalled();
  });

  it("hands the command's failure text through unchanged", async () => {
    fakeBridge();
    const { api } = await load();
    const failure = await api.api.setPaused('/home/you/Code', true).catch(api.errorText);
    expect(failure).toBe('Command set_paused not found');
  });

  it('opens the dialogs through the bridge', async () => {
    const bridge = fakeBridge();
    const { dialogs } = await load();
    expect(await dialogs.pickFolder('Choose the folder to sync')).toBe('/home/you/Code');
    expect(JSON.parse(bridge.openDialog.mock.calls[0][0])).toEqual({
      title: 'Choose the folder to sync',
      directory: true,
      multiple: false,
      filters: [],
    });
    expect(await dialogs.pickSavePath('Save the recovery key', 'Fernhold recovery key.txt')).toBeUndefined();
    expect(JSON.parse(bridge.saveDialog.mock.calls[0][0])).toEqual({
      title: 'Save the recovery key',
      defaultPath: 'Fernhold recovery key.txt',
      filters: [{ name: 'Text', extensions: ['txt'] }],
    });
    bridge.openDialog.mockResolvedValueOnce('["/a","/b"]');
    expect(await dialogs.pickSetupFile('Open the setup file')).toBeUndefined();
  });
});

describe('window visibility', () => {
  it('is always shown outside the shell', async () => {
    const { shown } = await load();
    shown.trackWindow();
    expect(shown.isShown()).toBe(true);
  });

  it('inside the shell starts hidden and follows the answer and the events', async () => {
    const bridge = fakeBridge({ window_shown: 'true' });
    const { shown } = await load();
    expect(shown.isShown()).toBe(false);
    shown.trackWindow();
    expect(bridge.listen).toHaveBeenCalledWith('window-shown', expect.any(Function));
    expect(bridge.invoke).toHaveBeenCalledWith('window_shown', '{}');
    await vi.waitFor(() => expect(shown.isShown()).toBe(true));
    bridge.emit('window-shown', 'false');
    expect(shown.isShown()).toBe(false);
    bridge.emit('window-shown', 'true');
    expect(shown.isShown()).toBe(true);
  });
});
