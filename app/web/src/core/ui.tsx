// Small pieces that every screen draws the same way.

import { TriangleAlert, LoaderCircle } from 'lucide-preact';
import logo from '../assets/logo.png';

export const stateLabels: Record<string, string> = {
  synced: 'Up to date',
  syncing: 'Syncing',
  starting: 'Starting',
  paused: 'Paused',
  error: 'Error',
};

/** A state's label; a state the interface does not know shows as it is. */
export function stateLabel(state: string): string {
  return stateLabels[state] ?? state;
}

export function Logo({ size = 16 }: { size?: number }) {
  return (
    <img src={logo} width={size} height={size} alt="Fernhold" style={{ display: 'block', flex: 'none' }} />
  );
}

export function StateDot({ state }: { state: string }) {
  return <span class={`dot ${state}`} title={stateLabel(state)} />;
}

export function Spinner({ size = 12 }: { size?: number }) {
  return <LoaderCircle size={size} class="spin" />;
}

/** A failed action of a form or panel, at its top. */
export function errorBanner(message: string) {
  return (
    <div class="banner error">
      <TriangleAlert size={13} />
      <span class="selectable">{message}</span>
    </div>
  );
}
