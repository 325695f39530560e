// Keys, media keys and the mouse wheel: a user-editable map from key presses to actions,
// the system-wide shortcuts of the main window, and the wheel's volume steps. Every action
// ends in the transport controller.
import { get, writable, type Readable } from 'svelte/store';
import { holdEditsUntilRead } from '$lib/shared/heldEdits';
import { invoke } from '$lib/shared/ipc';
import { saveShownSetting } from '$lib/settings/settingsStore';
import { playerStore as defaultPlayer, type PlayerStore } from '$lib/player/playerStore';
import { transport as defaultTransport, type TransportController } from '$lib/player/transport';
import { ARROW_QUIET_MS, Burst } from '$lib/player/playerWindow';
import { globalShortcut } from '$lib/shared/window';
import { keyTarget } from '$lib/shared/dialogFocus';
import { closeTabKeepingSize, openTab, toggleMiniMode } from '$lib/frame/frame';

export interface Shortcut {
	key: string;
	ctrl?: boolean;
	shift?: boolean;
	alt?: boolean;
}
export type ShortcutMap = Record<string, Shortcut | null>;

const SETTING_KEY = 'keyboardShortcuts';
// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;

/** The defaults, in the order in which a key press is matched. */
export const DEFAULT_SHORTCUTS: Readonly<ShortcutMap> = Object.freeze({
	play_pause: { key: 'Space' },
	stop: { key: 'KeyS', ctrl: true },
	next_track: { key: 'ArrowRight', ctrl: true },
	prev_track: { key: 'ArrowLeft', ctrl: true },
	seek_forward: { key: 'ArrowRight' },
	seek_backward: { key: 'ArrowLeft' },
	seek_forward_large: { key: 'ArrowRight', shift: true },
	seek_backward_large: { key: 'ArrowLeft', shift: true },
	volume_up: { key: 'ArrowUp' },
	volume_down: { key: 'ArrowDown' },
	mute: { key: 'KeyM' },
	focus_playlist: { key: 'KeyP', ctrl: true },
	focus_search: { key: 'KeyF', ctrl: true },
	toggle_playlist: { key: 'KeyL', ctrl: true },
	toggle_settings: { key: 'Comma', ctrl: true },
	toggle_library: { key: 'KeyB', ctrl: true },
	toggle_radio: { key: 'KeyR', ctrl: true },
	toggle_mini_mode: { key: 'KeyM', ctrl: true }
});

const CATEGORIES: readonly [string, readonly string[]][] = [
	['playback', ['play_pause', 'stop', 'next_track', 'prev_track', 'seek_forward', 'seek_backward', 'seek_forward_large', 'seek_backward_large']],
	['volume', ['volume_up', 'volume_down', 'mute']],
	['ui', ['toggle_playlist', 'toggle_settings', 'toggle_library', 'toggle_radio', 'toggle_mini_mode']]
];

const EDITABLE: ReadonlySet<string> = new Set(CATEGORIES.flatMap(([, ids]) => ids));

export interface ShortcutAction {
	id: string;
	/** The label's key. */
	name: string;
	category: string;
	shortcut: Shortcut | null;
}

export interface KeyLike {
	code: string;
	ctrlKey: boolean;
	shiftKey: boolean;
	altKey: boolean;
}

export function shortcutFromEvent(e: KeyLike): Shortcut {
	const s: Shortcut = { key: e.code };
	if (e.ctrlKey) s.ctrl = true;
	if (e.shiftKey) s.shift = true;
	if (e.altKey) s.alt = true;
	return s;
}

const KEY_NAMES: Record<string, string> = { ArrowLeft: '←', ArrowRight: '→', ArrowUp: '↑', ArrowDown: '↓', Comma: ',', Period: '.' };

export function formatShortcut(s: Shortcut | null | undefined): string {
	// The stored map is laid over the defaults as it stands; an entry without a key name
	// (hand-edited, or from another program's table) must not take the editor down.
	if (!s || typeof s.key !== 'string') return '-';
	const parts: string[] = [];
	if (s.ctrl) parts.push('Ctrl');
	if (s.shift) parts.push('Shift');
	if (s.alt) parts.push('Alt');
	parts.push(KEY_NAMES[s.key] ?? s.key.replace(/^(Key|Digit)/, ''));
	return parts.join(' + ');
}

const matches = (s: Shortcut, e: KeyLike) =>
	s.key === e.code && Boolean(s.ctrl) === e.ctrlKey && Boolean(s.shift) === e.shiftKey && Boolean(s.alt) === e.altKey;

export function createShortcutStore() {
	const state = writable<{ shortcuts: ShortcutMap; isLoaded: boolean }>({ shortcuts: { ...DEFAULT_SHORTCUTS }, isLoaded: false });
	const map = () => get(state).shortcuts;

	/** The map as last read or taken by the program. */
	let storedMap: ShortcutMap = { ...DEFAULT_SHORTCUTS };

	/** The entries of a stored text over the defaults (none for an unreadable text). */
	function shortcutsOf(text: string | null): ShortcutMap {
		try {
			const v = text ? (JSON.parse(text) as unknown) : null;
			return { ...DEFAULT_SHORTCUTS, ...(v && typeof v === 'object' && !Array.isArray(v) ? (v as ShortcutMap) : {}) };
		} catch (e) {
			console.error('Failed to load keyboard shortcuts:', e);
			return { ...DEFAULT_SHORTCUTS };
		}
	}

	/** The stored entries over the defaults; null when the setting cannot be read. */
	async function stored(): Promise<ShortcutMap | null> {
		let text: string | null;
		try {
			text = await invoke<string | null>('get_setting', { key: SETTING_KEY });
		} catch (e) {
			console.error('Failed to load keyboard shortcuts:', e);
			return null;
		}
		return (storedMap = shortcutsOf(text));
	}

	// A map the program refuses to store (a full disk) goes back to the stored one: the keys
	// would do what the editor shows only until the next start.
	async function save(): Promise<void> {
		const shortcuts = map();
		const back = (text: string | null) => state.update((s) => ({ ...s, shortcuts: (storedMap = shortcutsOf(text)) }));
		if (await saveShownSetting(SETTING_KEY, JSON.stringify(shortcuts), back, JSON.stringify(storedMap))) storedMap = shortcuts;
	}
	// The map is stored whole: shown over the defaults while the setting could not be read,
	// written as it stands it would undo every key the user had set.
	const keys = holdEditsUntilRead<ShortcutMap>({
		read: stored,
		write: save,
		shown: map,
		show: (shortcuts) => state.update((s) => ({ ...s, shortcuts }))
	});

	return {
		subscribe: state.subscribe,
		async load(): Promise<void> {
			await keys.load();
			state.update((s) => ({ ...s, isLoaded: true }));
		},
		save,
		setShortcut: (id: string, s: Shortcut | null) => keys.edit((m) => ({ ...m, [id]: s })),
		resetShortcut: (id: string) => keys.edit((m) => ({ ...m, [id]: DEFAULT_SHORTCUTS[id] ?? null })),
		// All back to the defaults whatever was stored: nothing there is left to keep.
		resetAll: () => keys.edit(() => ({ ...DEFAULT_SHORTCUTS }), { overStored: false }),
		getActions(): ShortcutAction[] {
			const m = map();
			return CATEGORIES.flatMap(([category, ids]) => ids.map((id) => ({ id, name: `keyboard.${id}`, category, shortcut: m[id] ?? null })));
		},
		/**
		 * Reads the map again each time the window gains focus: the shortcut editor may have
		 * changed it in another window (the settings in a window of their own), and the keys
		 * pressed here must do what it now shows. Returns the stop.
		 */
		followOtherWindows(target: Pick<Window, 'addEventListener' | 'removeEventListener'> | null = g): () => void {
			if (!target || typeof target.addEventListener !== 'function') return () => {};
			// Focus moving between the window's own controls is no news from elsewhere.
			const onFocus = (e: Event) => {
				if (e.target === target) void keys.load();
			};
			target.addEventListener('focus', onFocus);
			return () => target.removeEventListener('focus', onFocus);
		},
		/**
		 * The first action in map order whose shortcut the key press is. An entry the editor
		 * does not list (Ctrl+F and Ctrl+P, which only keep the key from the web view, or an id
		 * another version stored) yields to a listed action on the same keys: the user could
		 * neither see nor free it, and the key they recorded would do nothing.
		 */
		findActionByShortcut(e: KeyLike): string | null {
			let unlisted: string | null = null;
			for (const [id, s] of Object.entries(map())) {
				if (!s || !matches(s, e)) continue;
				if (EDITABLE.has(id)) return id;
				unlisted ??= id;
			}
			return unlisted;
		}
	};
}

export type ShortcutStore = ReturnType<typeof createShortcutStore>;
export const shortcutStore = createShortcutStore();

// ---------------------------------------------------------------- acting on keys and wheel

const VOLUME_STEP = 0.05;
const MAX_VOLUME = 2;
const KEY_SEEK_FLAG_MS = 200;
const OVERLAY_MS = 1500;
/** The actions that go on while their key is held: steps, not switches. */
const REPEATING = new Set(['next_track', 'prev_track', 'seek_forward', 'seek_backward', 'seek_forward_large', 'seek_backward_large', 'volume_up', 'volume_down']);
/** The actions that change which panels and views the window shows. */
const LAYOUT = new Set(['toggle_playlist', 'toggle_settings', 'toggle_library', 'toggle_radio', 'toggle_mini_mode']);
const TEXT_INPUTS = new Set(['text', 'search', 'password', 'email', 'url', 'tel', 'number']);

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
/** Volume arithmetic in hundredths, so that 0.05 steps land on 2 and 1 exactly. */
const step = (v: number, by: number, max: number) => clamp(Math.round((v + by) * 100) / 100, 0, max);

/** A key typed into a text field belongs to the field. */
export function isTextTarget(target: unknown): boolean {
	const el = target as { tagName?: string; type?: string; isContentEditable?: boolean } | null;
	if (!el || typeof el.tagName !== 'string') return false;
	if (el.isContentEditable) return true;
	const tag = el.tagName.toUpperCase();
	if (tag === 'TEXTAREA') return true;
	return tag === 'INPUT' && TEXT_INPUTS.has(String(el.type || 'text').toLowerCase());
}

const NAVIGATION_KEYS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End', 'PageUp', 'PageDown']);
/** Controls that move with the navigation keys themselves: sliders, lists, menus, tab rows. */
const SLIDERS = 'input[type="range"], [role="slider"], [role="spinbutton"], [role="scrollbar"]';
const LISTS = 'select, [role="listbox"], [role="option"], [role="grid"], [role="tree"], [role="menu"], [role="menubar"], [role="radiogroup"], [role="tablist"]';

/** Keys a select takes when it has the focus: a letter or digit picks the option it begins with. */
const SELECT_TYPED = /^(Key[A-Z]|Digit[0-9])$/;

/** Controls that Space ticks: a keyboard has no other way to change them. */
const TOGGLES = 'input[type="checkbox"], input[type="radio"], [role="checkbox"], [role="switch"], [role="radio"], [role="menuitemcheckbox"], [role="menuitemradio"]';

/** A modal dialog: the rest of the window is out of reach while it is open. */
const IN_DIALOG = '[aria-modal="true"], [role="dialog"], [role="alertdialog"]';
/** A modal dialog with the backdrop that covers the window around it. */
const OVER_DIALOG = `${IN_DIALOG}, [data-dialog-backdrop]`;

/**
 * Where Space presses the focused button or item: a modal dialog (its question answered with
 * the button the dialog focused) and an open menu.
 */
const PRESSED_BY_SPACE = `${IN_DIALOG}, [role="menu"], [role="menubar"]`;

interface ElementLike {
	tagName?: string;
	type?: string;
	closest?: (selector: string) => unknown;
}

function isToggle(el: ElementLike): boolean {
	if (typeof el.tagName === 'string' && el.tagName.toUpperCase() === 'INPUT' && /^(checkbox|radio)$/i.test(String(el.type))) return true;
	return typeof el.closest === 'function' && Boolean(el.closest(TOGGLES));
}

/**
 * A key the focused control uses itself: everything typed into a text field, the letters
 * and digits on a select (they pick its option), Space on a checkbox, switch or radio button
 * and on anything in a modal dialog or a menu, and the navigation keys (without Ctrl or Alt)
 * on a slider, list, menu or tab row and anywhere in a modal dialog, whose text they scroll
 * (the privacy statement read with ↓ would turn the music down instead). Such a key is the
 * control's, and no shortcut takes it. (Space still plays and pauses from a clicked row,
 * button or select of the window itself.)
 */
export function controlKeepsKey(target: unknown, e: KeyLike): boolean {
	if (isTextTarget(target)) return true;
	const el = target as ElementLike | null;
	if (!el || e.ctrlKey || e.altKey) return false;
	if (SELECT_TYPED.test(e.code) && typeof el.tagName === 'string' && el.tagName.toUpperCase() === 'SELECT') return true;
	if (e.code === 'Space') return isToggle(el) || (typeof el.closest === 'function' && Boolean(el.closest(PRESSED_BY_SPACE)));
	if (!NAVIGATION_KEYS.has(e.code) || typeof el.closest !== 'function') return false;
	return Boolean(el.closest(SLIDERS) ?? el.closest(LISTS) ?? el.closest(IN_DIALOG));
}

function inDialog(target: unknown): boolean {
	const el = target as ElementLike | null;
	return typeof el?.closest === 'function' && Boolean(el.closest(IN_DIALOG));
}

interface ScrollBox {
	scrollHeight?: number;
	clientHeight?: number;
	parentElement?: ScrollBox | null;
}

/**
 * Whether the target of a wheel turn lies in a box inside `area` that scrolls up and down:
 * the touch player's "next" list read with a trackpad turned the volume and never moved.
 * The area itself does not count, so the turn over the rest of it still steps the volume.
 */
export function scrollsWithin(target: unknown, area: unknown): boolean {
	const style = g.getComputedStyle as ((el: unknown) => { overflowY: string }) | undefined;
	if (typeof style !== 'function') return false;
	for (let el = target as ScrollBox | null; el && el !== area; el = el.parentElement ?? null) {
		if ((el.scrollHeight ?? 0) > (el.clientHeight ?? 0) && /^(auto|scroll|overlay)$/.test(style(el).overflowY)) return true;
	}
	return false;
}

export interface VolumeOverlay {
	visible: boolean;
	volume: number;
}

export interface ActionDeps {
	transport?: TransportController;
	player?: PlayerStore;
	shortcuts?: ShortcutStore;
	/** Whether mini mode may be toggled (desktop only). */
	desktop?: boolean;
}

export function createInputActions(deps: ActionDeps = {}) {
	const transport = deps.transport ?? defaultTransport;
	const player = deps.player ?? defaultPlayer;
	const shortcuts = deps.shortcuts ?? shortcutStore;
	const keyboardSeek = writable(false);
	const overlay = writable<VolumeOverlay>({ visible: false, volume: 1 });
	let unmuteVolume = 0.8;
	let seekFlagTimer: ReturnType<typeof setTimeout> | null = null;
	let overlayTimer: ReturnType<typeof setTimeout> | null = null;

	/**
	 * A held key acts at every repeat, so that the user hears where it goes; the track's
	 * statistics get the one change that was made, from where it began to where it ended,
	 * once the key rests. A key held on while the next track begins made two changes: the
	 * part before belongs to the track that sounded then, at its place then, and the rest to
	 * the new track, from where that part left off. With `changesOnly`, one that ends where
	 * it began (volume up at the top, a step taken back) records nothing: nothing changed, as
	 * with a slider let go where it was picked up.
	 */
	function heldKeyEvent(eventType: string, changesOnly = false): (before: number, after: number, at?: number) => void {
		let path: string | null = null;
		let to = 0;
		let place = 0;
		const burst = new Burst(ARROW_QUIET_MS, (before) => {
			const of = path;
			path = null;
			if (of !== null && (!changesOnly || Math.abs(to - before) > 0.01))
				player.recordPlaybackEvent({ path: of, eventType, trackPosition: place, valueBefore: before, valueAfter: to });
		});
		return (before, after, at = player.getState().position) => {
			const now = player.getState().currentTrack?.path ?? null;
			if (now === null) return;
			if (path !== null && path !== now) burst.split(before);
			path = now;
			to = after;
			place = at;
			burst.touch(before);
		};
	}
	const recordKeySeek = heldKeyEvent('seek');
	const recordKeyVolume = heldKeyEvent('volume_change', true);

	function seekBy(seconds: number): void {
		const { currentTrack, position, duration } = player.getState();
		if (!currentTrack || !(duration > 0)) return;
		// A file can hold more than its header states: playing on past that length shows it is
		// at least this long. Held to the stated length, ← and → there jumped back to it.
		const target = clamp(position + seconds, 0, Math.max(duration, position));
		// A seek is recorded where it landed, as the player window's own seeks are.
		recordKeySeek(position, target, target);
		keyboardSeek.set(true);
		if (seekFlagTimer) clearTimeout(seekFlagTimer);
		seekFlagTimer = setTimeout(() => keyboardSeek.set(false), KEY_SEEK_FLAG_MS);
		void transport.seekTo(target, true);
	}

	function volumeBy(by: number, max = MAX_VOLUME): Promise<void> {
		return transport.withVolume((before) => {
			const after = step(before, by, max);
			recordKeyVolume(before, after);
			void transport.changeVolume(after);
		});
	}

	function toggleMute(): Promise<void> {
		return transport.withVolume((v) => {
			// A target that tells no volume sounds all the same: the key mutes it, and the volume
			// to come back to stays the one remembered.
			const sounding = v > 0 || !transport.volumeKnown();
			if (sounding) {
				transport.recordPlaybackEvent('mute', v, 0);
				if (v > 0) unmuteVolume = v;
				void transport.changeVolume(0);
			} else {
				transport.recordPlaybackEvent('unmute', 0, unmuteVolume);
				void transport.changeVolume(unmuteVolume);
			}
		});
	}

	const actions: Record<string, () => unknown> = {
		play_pause: () => transport.togglePlayPause(),
		stop: () => transport.stopPlayback(),
		next_track: () => {
			transport.recordPlaybackEvent('next_track');
			return transport.playNext();
		},
		prev_track: () => {
			transport.recordPlaybackEvent('prev_track');
			return transport.playPrevious();
		},
		seek_forward: () => seekBy(5),
		seek_backward: () => seekBy(-5),
		seek_forward_large: () => seekBy(30),
		seek_backward_large: () => seekBy(-30),
		volume_up: () => volumeBy(VOLUME_STEP),
		volume_down: () => volumeBy(-VOLUME_STEP),
		mute: toggleMute,
		focus_playlist: () => {},
		focus_search: () => {},
		toggle_playlist: () => closeTabKeepingSize(),
		toggle_settings: () => openTab('settings'),
		toggle_library: () => openTab('library'),
		toggle_radio: () => openTab('radio'),
		toggle_mini_mode: () => (deps.desktop === false ? undefined : toggleMiniMode())
	};

	function onKeyDown(e: KeyboardEvent): void {
		const target = keyTarget(e.target);
		if (controlKeepsKey(target, e)) return;
		const id = shortcuts.findActionByShortcut(e);
		if (!id) return;
		e.preventDefault();
		e.stopPropagation();
		const run = actions[id];
		// A key held a little too long repeats: a switch would flip back and forth (mini mode,
		// a tab, play and pause) and land wherever the release caught it.
		if (!run || (e.repeat && !REPEATING.has(id))) return;
		// A dialog belongs to the panel or view under it: docking another tab or going to mini
		// mode would close it with whatever was typed into it (the tag dialog's edits).
		if (LAYOUT.has(id) && inDialog(target)) return;
		Promise.resolve()
			.then(run)
			.catch((err) => console.error(`Shortcut ${id} failed:`, err));
	}

	function showOverlay(volume: number): void {
		overlay.set({ visible: true, volume });
		if (overlayTimer) clearTimeout(overlayTimer);
		overlayTimer = setTimeout(() => overlay.update((o) => ({ ...o, visible: false })), OVERLAY_MS);
	}

	/**
	 * A wheel turn over the player area, or anywhere with Ctrl held, steps the volume. Over a
	 * list of the player area that scrolls, `overPlayer` is false (see `scrollsWithin`).
	 */
	function onWheel(e: WheelEvent, overPlayer: boolean): void {
		// The seek bar, balance and preamp sliders in the player take their turns themselves;
		// a turn there changing the volume as well would move two things at once.
		if (e.defaultPrevented) return;
		// A dialog the player opened lies over it, though inside it on the page: a turn over
		// its card or backdrop scrolls the dialog.
		const target = e.target as ElementLike | null;
		if (overPlayer && typeof target?.closest === 'function' && target.closest(OVER_DIALOG)) overPlayer = false;
		if (!overPlayer && !e.ctrlKey) return;
		e.preventDefault();
		void transport.withVolume((v) => {
			const next = e.deltaY < 0 ? step(v, VOLUME_STEP, MAX_VOLUME) : e.deltaY > 0 ? step(v, -VOLUME_STEP, MAX_VOLUME) : v;
			void transport.changeVolume(next);
			showOverlay(next);
		});
	}

	// ------------------------------------------------------------ global shortcuts

	let registered = false;
	const GLOBAL_DEFAULTS: Record<string, string> = {
		play_pause: 'MediaPlayPause',
		stop: 'MediaStop',
		next: 'MediaTrackNext',
		previous: 'MediaTrackPrevious',
		volume_up: 'Alt+Up',
		volume_down: 'Alt+Down'
	};
	const globalActions: Record<string, () => unknown> = {
		play_pause: () => transport.togglePlayPause(),
		stop: () => transport.stopPlayback(),
		next: () => transport.playNext(),
		previous: () => transport.playPrevious(),
		// System-wide keys never go beyond full volume; above it (the window's own keys and
		// wheel go to 200 %), volume up must not turn the music down to full.
		volume_up: () => transport.withVolume((v) => transport.changeVolume(Math.max(v, step(v, VOLUME_STEP, 1)))),
		volume_down: () => transport.withVolume((v) => transport.changeVolume(step(v, -VOLUME_STEP, 1)))
	};

	async function registerGlobalShortcuts(overrides: Record<string, string> = {}): Promise<void> {
		if (registered) await unregisterGlobalShortcuts();
		const accelerators = { ...GLOBAL_DEFAULTS, ...overrides };
		const byAccelerator = new Map<string, () => unknown>();
		for (const [action, accel] of Object.entries(accelerators)) if (globalActions[action]) byAccelerator.set(accel, globalActions[action]);
		try {
			for (const [accel, run] of byAccelerator) {
				await globalShortcut.register(accel, (ev) => {
					if (ev.state === 'Pressed') Promise.resolve().then(run).catch(() => {});
				});
				registered = true;
			}
			console.log('Global shortcuts registered successfully');
		} catch (e) {
			console.error('Failed to register global shortcuts:', e);
		}
	}

	async function unregisterGlobalShortcuts(): Promise<void> {
		try {
			await globalShortcut.unregisterAll();
			registered = false;
			console.log('Global shortcuts unregistered');
		} catch (e) {
			console.error('Failed to unregister global shortcuts:', e);
		}
	}

	return {
		onKeyDown,
		onWheel,
		registerGlobalShortcuts,
		unregisterGlobalShortcuts,
		/** True for 200 ms after a keyboard seek. */
		keyboardSeek: { subscribe: keyboardSeek.subscribe } as Readable<boolean>,
		volumeOverlay: { subscribe: overlay.subscribe } as Readable<VolumeOverlay>
	};
}

export type InputActions = ReturnType<typeof createInputActions>;
