// The pieces the setup forms are made of: a labelled row of the "form" grid,
// an unlabelled one, a text field, a tick box and the buttons.

import { FolderOpen } from 'lucide-preact';
import type { ComponentChildren, JSX } from 'preact';
import type { Action } from '../core/hooks';
import { Spinner } from '../core/ui';

/** A label in the first column, its controls in a row in the second. */
export function Field({ label, id, children }: { label: string; id?: string; children: ComponentChildren }) {
  return (
    <>
      <label for={id}>{label}</label>
      <div class="row">{children}</div>
    </>
  );
}

/** Controls in the second column, with nothing in the first. */
export function Bare({ children }: { children: ComponentChildren }) {
  return (
    <>
      <span />
      <div class="row">{children}</div>
    </>
  );
}

type InputProps = Omit<JSX.InputHTMLAttributes<HTMLInputElement>, 'value' | 'onInput' | 'class'> & {
  value: string;
  onValue: (value: string) => void;
  mono?: boolean;
  /** Takes the row's free width; true unless set. */
  grow?: boolean;
};

export function TextInput({ value, onValue, mono = false, grow = true, ...rest }: InputProps) {
  const classes = ['input', mono ? 'mono' : '', grow ? 'grow' : ''].filter(Boolean).join(' ');
  return (
    <input
      class={classes}
      value={value}
      onInput={(e) => onValue((e.target as HTMLInputElement).value)}
      {...rest}
    />
  );
}

export function Tick({
  checked,
  onChange,
  tone,
  disabled,
  children,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  tone?: string;
  disabled?: boolean;
  children: ComponentChildren;
}) {
  // Wrapped, so that the grid's label colour does not reach it.
  return (
    <div>
      <label class={tone ? `check ${tone}` : 'check'}>
        <input
          type="checkbox"
          checked={checked}
          disabled={disabled}
          onChange={(e) => onChange((e.target as HTMLInputElement).checked)}
        />
        {children}
      </label>
    </div>
  );
}

export function BrowseButton({ onClick, disabled }: { onClick: () => void; disabled?: boolean }) {
  return (
    <button class="btn" disabled={disabled} onClick={onClick}>
      <FolderOpen size={12} />
      Browse
    </button>
  );
}

/**
 * A button that starts the action `name` of `tracker`: off while any of its
 * actions runs, with the busy icon while this one does.
 */
export function ActionButton({
  tracker,
  name,
  primary = false,
  disabled = false,
  onClick,
  children,
}: {
  tracker: Action;
  name: string;
  primary?: boolean;
  disabled?: boolean;
  onClick: () => void;
  children: ComponentChildren;
}) {
  return (
    <button class={primary ? 'btn primary' : 'btn'} disabled={disabled || tracker.busy !== undefined} onClick={onClick}>
      {tracker.busy === name && <Spinner />}
      {children}
    </button>
  );
}

export function CancelButton({ onCancel }: { onCancel?: () => void }) {
  return onCancel ? (
    <button class="btn" onClick={onCancel}>
      Cancel
    </button>
  ) : null;
}
