// What one key press does while the shortcut editor records: lone modifiers wait for the
// real key, Escape keeps the old binding, Backspace unbinds, anything else binds.
import { shortcutFromEvent, type KeyLike, type Shortcut } from '../frame/shortcuts';

export type RecordOutcome = { kind: 'wait' } | { kind: 'keep' } | { kind: 'set'; shortcut: Shortcut | null };

// The right Alt key of most non-US layouts reports itself as "AltGraph", not "Alt". The lock
// keys and the Super, Hyper and Fn keys are modifiers too: bound alone, Caps Lock would run the
// action and switch capitals at each press.
const MODIFIERS = new Set(['Control', 'Shift', 'Alt', 'AltGraph', 'Meta', 'Super', 'Hyper', 'OS', 'Fn', 'FnLock', 'CapsLock', 'NumLock', 'ScrollLock', 'Symbol', 'SymbolLock']);

export function recordKey(e: KeyLike & { key: string }): RecordOutcome {
	// A press without a key code (a key the system has no name for, or one a virtual keyboard
	// or a typing tool sends) would bind the empty code: shown blank, and matched by every
	// other press of that kind.
	if (MODIFIERS.has(e.key) || !e.code) return { kind: 'wait' };
	if (e.key === 'Escape') return { kind: 'keep' };
	if (e.key === 'Backspace') return { kind: 'set', shortcut: null };
	return { kind: 'set', shortcut: shortcutFromEvent(e) };
}

type Listening = Pick<Window, 'addEventListener' | 'removeEventListener'>;

/**
 * Records one shortcut on `target` (the window, in the capture phase, so that the recording
 * sees the key before the window's shortcut handling): `done` gets the first outcome that is
 * not a wait, the key press itself kept from everything else. A press of the pointer ends the
 * recording as Escape does: the user has moved on (into a text field, to another row), and
 * the keys typed there are theirs, not a new binding. Returns the stop, which calls nothing.
 */
export function recordOnce(target: Listening, done: (outcome: Exclude<RecordOutcome, { kind: 'wait' }>) => void): () => void {
	const onKey = (e: KeyboardEvent) => {
		const outcome = recordKey(e);
		if (outcome.kind === 'wait') return;
		e.preventDefault();
		e.stopPropagation();
		stop();
		done(outcome);
	};
	const onPointer = () => {
		stop();
		done({ kind: 'keep' });
	};
	const stop = () => {
		target.removeEventListener('keydown', onKey as EventListener, true);
		target.removeEventListener('pointerdown', onPointer, true);
	};
	target.addEventListener('keydown', onKey as EventListener, true);
	target.addEventListener('pointerdown', onPointer, true);
	return stop;
}

/** Editor labels of the editable actions; an action without one shows its id. */
export const SHORTCUT_LABELS: Readonly<Record<string, string>> = {
	play_pause: 'Play / Pause',
	stop: 'Stop',
	next_track: 'Nächster Track',
	prev_track: 'Vorheriger Track',
	seek_forward: 'Seek +5s',
	seek_backward: 'Seek -5s',
	seek_forward_large: 'Seek +30s',
	seek_backward_large: 'Seek -30s',
	volume_up: 'Volume +',
	volume_down: 'Volume -',
	mute: 'Stumm schalten',
	toggle_playlist: 'Playlist ein/aus',
	toggle_settings: 'Settings ein/aus',
	toggle_library: 'Library ein/aus',
	toggle_radio: 'Radio ein/aus',
	toggle_mini_mode: 'Mini-Mode'
};

export const SHORTCUT_CATEGORIES: readonly { id: string; label: string }[] = [
	{ id: 'playback', label: 'Wiedergabe' },
	{ id: 'volume', label: 'Lautstärke' },
	{ id: 'ui', label: 'Oberfläche' }
];
