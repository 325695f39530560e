// Stores of the touch layout: the layout preference, the mobile player's buttons and the
// playlist sheet. Both preferences are kept twice: local storage (read first, so the first
// paint is right) and the settings table (read at start, wins, written on later changes —
// only once its first read is over, so a stale local value never overwrites the setting).
import { get, writable, type Readable, type Writable } from 'svelte/store';
import { invoke, safeSetItem } from '$lib/shared/ipc';
import { saveShownSetting } from '$lib/settings/settingsStore';

export type MobileLayout = 'standard' | 'compact';
export type PlayerButtonId = 'audio' | 'playlist' | 'search' | 'lyrics' | 'info' | 'repeat' | 'shuffle';

export const PLAYER_BUTTON_IDS: readonly PlayerButtonId[] = ['audio', 'playlist', 'search', 'lyrics', 'info', 'repeat', 'shuffle'];
export const MAX_PLAYER_BUTTONS = 5;
const DEFAULT_BUTTONS: readonly PlayerButtonId[] = ['audio', 'playlist', 'search', 'repeat', 'shuffle'];

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;

export function parseLayout(text: string | null | undefined): MobileLayout | undefined {
	return text === 'standard' || text === 'compact' ? text : undefined;
}

/** A stored button list: known ids in canonical order, at most five; undefined when not a list. */
export function parseButtons(text: string | null | undefined): PlayerButtonId[] | undefined {
	if (!text) return undefined;
	let parsed: unknown;
	try {
		parsed = JSON.parse(text);
	} catch {
		return undefined;
	}
	if (!Array.isArray(parsed)) return undefined;
	return canonical(parsed);
}

function canonical(ids: readonly unknown[]): PlayerButtonId[] {
	return PLAYER_BUTTON_IDS.filter((id) => ids.includes(id)).slice(0, MAX_PLAYER_BUTTONS);
}

/**
 * A preference kept in local storage and the settings table. Returns the store and the
 * promise of the setting's first read.
 */
function keptPreference<T>(
	initial: T,
	local: string,
	setting: string,
	parse: (text: string | null) => T | undefined,
	text: (value: T) => string,
	apply?: (value: T) => void
): { store: Writable<T>; loaded: Promise<void> } {
	let start = initial;
	try {
		start = parse(g.localStorage?.getItem(local) ?? null) ?? initial;
	} catch {
		// unreadable storage: the default stands
	}
	const store = writable<T>(start);
	let settingRead = false;
	let shown = start;
	/** Set while a value whose save was refused goes back to the stored one: that one needs no save. */
	let restoring = false;
	/** Set while the setting's read applies what it brought. */
	let reading = false;
	/** How often the value changed other than by the setting's read (the first call included). */
	let changes = 0;
	/** The save of a value chosen before the setting was read. */
	let unsaved: (() => void) | null = null;
	store.subscribe((value) => {
		const before = shown;
		shown = value;
		apply?.(value);
		if (!reading) changes++;
		safeSetItem(local, text(value));
		if (restoring || reading) return;
		// A value the program refused to store goes back, here and in local storage (which the
		// next start reads), to the one it holds.
		const back = (stored: string | null) => {
			restoring = true;
			try {
				store.set(parse(stored) ?? before);
			} finally {
				restoring = false;
			}
		};
		const save = () => void saveShownSetting(setting, text(value), back, text(before));
		if (settingRead) {
			unsaved = null;
			save();
		} else if (changes > 1) {
			// Chosen before the read finished, it is the user's, not a stale local value: saved
			// once read, or the setting would bring the old one back at the next start.
			unsaved = save;
		}
	});
	const loaded = invoke<string | null>('get_setting', { key: setting })
		.then((answer) => {
			const v = parse(answer);
			// A value chosen while the answer was on its way (a slow start) is newer than it is.
			if (v === undefined || changes > 1) return;
			reading = true;
			try {
				store.set(v);
			} finally {
				reading = false;
			}
		})
		.catch(() => {})
		.finally(() => {
			settingRead = true;
			const save = unsaved;
			unsaved = null;
			save?.();
		});
	return { store, loaded };
}

const layout = keptPreference<MobileLayout>(
	'standard',
	'v8_appearance_mobile_layout',
	'appearance.v8.mobile_layout',
	parseLayout,
	(v) => v,
	(v) => g.document?.documentElement?.setAttribute('data-mobile-layout', v)
);
/** The touch layout: "standard" or "compact" (the root element's `data-mobile-layout`). */
export const mobileLayout: Writable<MobileLayout> = layout.store;

const buttons = keptPreference<PlayerButtonId[]>(
	[...DEFAULT_BUTTONS],
	'v8_mobile_player_buttons',
	'appearance.v8.mobile_player_buttons',
	parseButtons,
	(v) => JSON.stringify(v)
);
/** The mobile player's buttons, in canonical order, at most five. */
export const playerButtons: Readable<PlayerButtonId[]> = { subscribe: buttons.store.subscribe };

/** Resolves once both settings were read (successfully or not). */
export const touchPreferencesLoaded: Promise<void> = Promise.all([layout.loaded, buttons.loaded]).then(() => undefined);

/** Removes a chosen button, or adds one unless five are chosen already. */
export function togglePlayerButton(id: PlayerButtonId): void {
	const list = get(buttons.store);
	if (list.includes(id)) buttons.store.set(list.filter((b) => b !== id));
	else if (list.length < MAX_PLAYER_BUTTONS) buttons.store.set(canonical([...list, id]));
}

export interface PlaylistSheet {
	open: boolean;
	focusSearch: boolean;
}
const sheet = writable<PlaylistSheet>({ open: false, focusSearch: false });
export const playlistSheet: Readable<PlaylistSheet> = { subscribe: sheet.subscribe };

/**
 * When the touch layout puts the player in a column beside the playlist: a phone on its side,
 * and any screen at least a tablet wide (a portrait tablet has the width for both, and a
 * stretched phone column would leave half of it empty). The global sheet's touch rules use
 * the same query.
 */
export const SIDE_BY_SIDE_QUERY = '(orientation: landscape), (min-width: 768px)';
export const sideBySide = () => Boolean(g.matchMedia?.(SIDE_BY_SIDE_QUERY).matches);

// Each ask to search the playlist, told to the playlist view, which owns the field. Beside the
// player no sheet opens, but the player's search button still means the visible list's field.
const searchAsks = new Set<() => void>();

/** Calls `focus` at each later ask to search the playlist; the result stops it. */
export function followSearchAsks(focus: () => void): () => void {
	searchAsks.add(focus);
	return () => void searchAsks.delete(focus);
}

/** Opens the playlist as a sheet; beside the player the playlist is on screen anyway. */
export function openPlaylistSheet(focusSearch = false): void {
	if (!sideBySide()) sheet.set({ open: true, focusSearch });
	if (focusSearch) for (const focus of [...searchAsks]) focus();
}

export function closePlaylistSheet(): void {
	sheet.set({ open: false, focusSearch: false });
}
