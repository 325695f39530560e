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
