// Whether anybody can see the page: polls skip their ticks while not.

import { callCommand } from './api';
import { insideShell, listen } from './bridge';

// Outside the shell nothing ever hides the page but the browser itself.
let shown = !insideShell;

/** True while the main window is on screen and the page is visible. */
export function isShown(): boolean {
  return shown && document.visibilityState === 'visible';
}

/**
 * Follows the shell's window from page load on: every "window-shown" event
 * sets the flag, and one "window_shown" call fetches its value now.
 */
export function trackWindow(): void {
  if (!insideShell) return;
  listen('window-shown', (payload) => {
    shown = payload === true;
  });
  callCommand<boolean>('window_shown').then(
    (value) => {
      shown = value === true;
    },
    () => {},
  );
}
