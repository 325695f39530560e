// The front end's typed mirror of the back end's settings table, loaded once per window.
// Views that edit settings write them through `saveSetting`; what a control shows, through
// `saveShownSetting`, which puts the control back when the program refuses the write.
import { get, writable, type Readable } from 'svelte/store';
import { errorText, invoke, onBridgeReturn, unreached } from '$lib/shared/ipc';
import { createTurns } from '$lib/shared/inTurn';
import { translate, translateBackend } from '$lib/shared/i18n';
import { standingNotice } from '$lib/shared/toast';
import { CROSSFADE_MAX_SECS } from './crossfade';
import { storedNumber } from './storedNumber';

// Each save is carried out on a worker of its own: of two saves of one key sent side by side
// (a switch flipped twice, two presets saved in a row) the older could land last and stand
// in the store while the screen shows the newer. Saves of one key go out one at a time.
const settingTurn = createTurns();

/** The number of the newest save of each key. */
const newestSave = new Map<string, number>();
/**
 * Values that never reached the program (it was away or restarting), the newest of each
 * key: they are written once it is back. Else a language or theme chosen during the gap
 * stayed on this page only, and the next start showed the one from before.
 */
const unsent = new Map<string, string>();
/**
 * The control of an unsent value (see saveShownSetting): a write refused once the program is
 * back puts it back as well, else it went on showing a choice that was never stored.
 */
const unsentShown = new Map<string, { show: (stored: string | null) => void; before: string | null }>();
onBridgeReturn(() => {
	for (const [key, value] of [...unsent]) {
		const shown = unsentShown.get(key);
		if (shown) void saveShownSetting(key, value, shown.show, shown.before);
		else saveSetting(key, value).catch((e) => console.error(`Failed to save ${key}:`, e));
	}
});

/**
 * Stores `value` under `key` once every earlier save of that key was answered. A save the
 * program never received fails all the same, and goes again once the program is back.
 */
export function saveSetting(key: string, value: string): Promise<void> {
	const mine = (newestSave.get(key) ?? 0) + 1;
	newestSave.set(key, mine);
	unsent.delete(key);
	unsentShown.delete(key);
	return settingTurn(key, () => invoke<void>('save_setting', { key, value })).catch((e) => {
		if (unreached(e) && newestSave.get(key) === mine) unsent.set(key, value);
		throw e;
	});
}

/**
 * The notice of a save the program refused (a full disk, a store that fails to write). Told
 * once while saves keep being refused, not again at each switch flipped in the meantime, and
 * taken down once a save goes through. Each refusal puts a control back, so once the notice
 * is gone the next one is told again: else the control jumped back without a word.
 */
const refusedNotice = standingNotice({ toldAgainOnceGone: true });
function tellRefused(e: unknown): void {
	refusedNotice.tell(translate('Einstellung konnte nicht gespeichert werden: {error}', { error: translateBackend(errorText(e)) }));
}

/**
 * Saves the value a control shows. A save the program refused leaves the store as it was,
 * and a control left at the new value would show a choice the next start does not: the
 * refusal is told and `show` gets the text stored under the key (read again; `before`, the
 * text shown until now, when that read fails too), unless a newer save of the key is on its
 * way and decides. A save the program never received keeps the control: it goes again once
 * the program is back. Answers false when the save was refused.
 */
export async function saveShownSetting(key: string, value: string, show: (stored: string | null) => void, before: string | null): Promise<boolean> {
	const saved = saveSetting(key, value);
	const mine = newestSave.get(key);
	try {
		await saved;
		refusedNotice.clear();
		return true;
	} catch (e) {
		if (unreached(e)) {
			if (unsent.get(key) === value && newestSave.get(key) === mine) unsentShown.set(key, { show, before });
			return true;
		}
		console.error(`Failed to save ${key}:`, e);
		if (newestSave.get(key) !== mine) return false;
		const stored = await invoke<string | null>('get_setting', { key }).then(
			(text) => text ?? null,
			() => before
		);
		if (newestSave.get(key) !== mine) return false;
		show(stored);
		// told after the control went back: a language put back speaks in the notice too
		tellRefused(e);
		return false;
	}
}

export interface SettingsState {
	defaultVolume: number;
	crossfadeDuration: number;
	replayGainMode: string;
	replayGainPreamp: number;
	replayGainFallbackGain: number;
	defaultRepeat: string;
	defaultShuffle: boolean;
	skipThreshold: number;
	autoPlay: boolean;
	showVisualizer: boolean;
	showPlaylistOnStart: boolean;
	alwaysOnTop: boolean;
	rememberWindowSize: boolean;
	playerWidth: number;
	playlistWidth: number;
	playlistHeight: number;
	trackingEnabled: boolean;
	language: string;
	minimizeToTray: boolean;
	rememberLastTrack: boolean;
	lastTrackPath: string;
	lastTrackPosition: number;
	panelDockStates: string;
	isLoaded: boolean;
	/** Every other key of the table, as its text. */
	[key: string]: string | number | boolean;
}

export const SETTINGS_DEFAULTS: Readonly<SettingsState> = {
	defaultVolume: 1,
	crossfadeDuration: 0,
	replayGainMode: 'off',
	replayGainPreamp: 0,
	replayGainFallbackGain: 0,
	defaultRepeat: 'none',
	defaultShuffle: false,
	skipThreshold: 0.8,
	autoPlay: false,
	showVisualizer: false,
	showPlaylistOnStart: true,
	alwaysOnTop: false,
	rememberWindowSize: true,
	playerWidth: 275,
	playlistWidth: 275,
	playlistHeight: 300,
	trackingEnabled: true,
	language: 'de',
	minimizeToTray: false,
	rememberLastTrack: true,
	lastTrackPath: '',
	lastTrackPosition: 0,
	panelDockStates: '{}',
	isLoaded: false
};

const BOOLEAN_KEYS = new Set([
	'defaultShuffle',
	'autoPlay',
	'showVisualizer',
	'showPlaylistOnStart',
	'alwaysOnTop',
	'rememberWindowSize',
	'trackingEnabled',
	'minimizeToTray',
	'rememberLastTrack'
]);
const NUMBER_KEYS = new Set([
	'defaultVolume',
	'crossfadeDuration',
	'skipThreshold',
	'playerWidth',
	'playlistWidth',
	'playlistHeight',
	'lastTrackPosition',
	'replayGainPreamp',
	'replayGainFallbackGain'
]);

// The number settings the engine holds to a range, held to the same range as they load: a
// preamp stored as "1e400" read as Infinity, which goes to the engine as null and was refused,
// and with it every ReplayGain setting, until the file was edited.
const NUMBER_RANGES: Readonly<Record<string, readonly [number, number]>> = {
	defaultVolume: [0, 2],
	crossfadeDuration: [0, CROSSFADE_MAX_SECS],
	replayGainPreamp: [-12, 12],
	replayGainFallbackGain: [-12, 0]
};

/** The typed value of one stored text; a number setting's text that is no number reads as 0. */
export function typedSetting(key: string, text: string): string | number | boolean {
	if (BOOLEAN_KEYS.has(key)) return text === 'true';
	if (NUMBER_KEYS.has(key)) {
		const n = storedNumber(text, ...(NUMBER_RANGES[key] ?? [-Infinity, Infinity]));
		// Infinity is no width or position a view can take
		return n !== null && Number.isFinite(n) ? n : 0;
	}
	return text;
}

export interface SettingsStore extends Readable<SettingsState> {
	/** Loads the whole table; a failure logs "Failed to load settings:" and keeps what was there. */
	load(): Promise<void>;
	getState(): SettingsState;
}

function createSettingsStore(): SettingsStore {
	const state = writable<SettingsState>({ ...SETTINGS_DEFAULTS });
	return {
		subscribe: state.subscribe,
		getState: () => get(state),
		async load() {
			let table: Record<string, string>;
			try {
				table = (await invoke<Record<string, string> | null>('get_all_settings')) ?? {};
			} catch (e) {
				console.error('Failed to load settings:', e);
				return;
			}
			state.update((s) => {
				const next: SettingsState = { ...s };
				for (const [key, text] of Object.entries(table)) {
					if (key === 'isLoaded') continue;
					next[key] = typedSetting(key, String(text));
				}
				next.isLoaded = true;
				return next;
			});
		}
	};
}

export const settingsStore = createSettingsStore();
/** The store read as `$settings`. */
export const settings: Readable<SettingsState> = { subscribe: settingsStore.subscribe };
