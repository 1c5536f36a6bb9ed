/*
 * The desktop shell's bridge: the only way the page reaches the back end.
 *
 * Contract. The shell installs one object, `window.fernholdBridge`, on every
 * page that it serves itself, before any script of the page runs (with Qt
 * WebEngine: a QWebEngineScript at the injection point DocumentCreation, in the
 * main world, which may carry qwebchannel.js and the adapter onto it). Whether
 * the object exists when this module is first evaluated decides, once for the
 * page's life, that the page runs inside the shell; without it the page runs
 * on its sample back end. All values cross as JSON text, so that nothing is
 * converted on the way (large integers included).
 *
 *   invoke(name: string, args: string): Promise<string>
 *     Runs one command. `name` is the command's name, matched exactly
 *     ("overview", "add_folder"); `args` is the JSON text of one object holding
 *     the command's camelCase argument keys ("{}" when it takes none). Settles
 *     once: resolves with the JSON text of the answer ("null" for a command
 *     without a result), or rejects with the failure's message as a string (an
 *     Error carrying that message is accepted too). The page shows the message
 *     unchanged. Calls may overlap; each settles on its own.
 *
 *   listen(event: string, handler: (payload: string) => void): void
 *     Calls `handler` with the JSON text of the payload each time the back end
 *     emits `event`, for the page's whole life. The back end emits one event,
 *     "window-shown", with "true" when it shows the main window and "false"
 *     when it hides it. The page also asks the command "window_shown" (answer
 *     true or false) once at load, so an event sent before it subscribed is
 *     not missed.
 *
 *   openDialog(options: string): Promise<string>
 *     The system's open dialog, modal to the main window. `options` is the
 *     JSON text of {"title": string, "directory": boolean, "multiple": boolean,
 *     "filters": [{"name": string, "extensions": [string]}]} (extensions
 *     without the dot; "filters" may be empty). Resolves with the JSON text of
 *     null when cancelled, else the chosen path, or a list of paths when
 *     "multiple" is true.
 *
 *   saveDialog(options: string): Promise<string>
 *     The system's save dialog. `options` is the JSON text of {"title":
 *     string, "defaultPath": string (the proposed file name), "filters": as
 *     above}. Resolves with the JSON text of null when cancelled, else the
 *     chosen path.
 *
 * Over QWebChannel the adapter can rest on one registered object with a slot
 * call(id, name, args), a signal answered(id, ok, payload) and a signal
 * emitted(event, payload), keeping a table of pending calls by id.
 */

export interface Bridge {
  invoke(name: string, args: string): Promise<string>;
  listen(event: string, handler: (payload: string) => void): void;
  openDialog(options: string): Promise<string>;
  saveDialog(options: string): Promise<string>;
}

declare global {
  interface Window {
    fernholdBridge?: Bridge;
  }
}

const bridge: Bridge | undefined = typeof window === 'undefined' ? undefined : window.fernholdBridge;

/** True when the page runs inside the desktop shell; fixed at load. */
export const insideShell = bridge !== undefined;

function need(): Bridge {
  if (!bridge) throw new Error('not inside the desktop shell');
  return bridge;
}

export async function invoke(name: string, args: object): Promise<unknown> {
  return JSON.parse(await need().invoke(name, JSON.stringify(args)));
}

export function listen(event: string, handler: (payload: unknown) => void): void {
  need().listen(event, (payload) => handler(JSON.parse(payload)));
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenOptions {
  title: string;
  directory: boolean;
  multiple: boolean;
  filters: DialogFilter[];
}

export interface SaveOptions {
  title: string;
  defaultPath: string;
  filters: DialogFilter[];
}

export async function openDialog(options: OpenOptions): Promise<unknown> {
  return JSON.parse(await need().openDialog(JSON.stringify(options)));
}

export async function saveDialog(options: SaveOptions): Promise<unknown> {
  return JSON.parse(await need().saveDialog(JSON.stringify(options)));
}
