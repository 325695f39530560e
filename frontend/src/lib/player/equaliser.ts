// The equaliser as the audio settings show it: band geometry, gain texts, the user's
// presets kept in one setting, and the overload note that follows the engine's clip count.
import { markText } from '../shared/i18n';
import { holdEditsUntilRead } from '../shared/heldEdits';
import { createTurns } from '../shared/inTurn';
import { invoke, onBridgeReturn } from '../shared/ipc';
import { isPlayerPage } from '../frame/playerRole';
import { formatDb, takePreamp } from './preamp';
import { saveShownSetting } from '../settings/settingsStore';

/** The engine's band centres, band 0 first: a slot is labelled with the band it moves. */
export const EQ_FREQUENCIES = [31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000] as const;
export const EQ_BAND_COUNT = EQ_FREQUENCIES.length;
export const EQ_MAX_DB = 12;
export const CUSTOM_PRESETS_KEY = 'eq.custom_presets';
/** How long the overload note stays after the clip count last rose. */
export const OVERLOAD_HOLD_MS = 3000;

export interface CustomPreset {
	bands: number[];
	preamp: number;
}
export type CustomPresets = Record<string, CustomPreset>;

export const bandLabel = (hz: number) => (hz >= 1000 ? `${hz / 1000}k` : String(hz));
/** A band slot's spoken name: "1k" read out is a letter, not a frequency. */
export const bandName = (hz: number) => (hz >= 1000 ? `${hz / 1000} kHz` : `${hz} Hz`);

/** "+3.5dB", "-12dB", "0dB"; without the unit where space is short. */
export function formatGain(db: number, withUnit = true): string {
	const text = formatDb(db);
	return withUnit ? text : text.slice(0, -2);
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/**
 * The gain a key gives a band slot, or null for a key the slot leaves alone: the arrows
 * step by 0.5 dB either way, Home and End go to the ends, as for any slider.
 */
export function gainFromKey(key: string, gain: number): number | null {
	switch (key) {
		case 'ArrowUp':
		case 'ArrowRight':
			return clamp(gain + 0.5, -EQ_MAX_DB, EQ_MAX_DB);
		case 'ArrowDown':
		case 'ArrowLeft':
			return clamp(gain - 0.5, -EQ_MAX_DB, EQ_MAX_DB);
		case 'Home':
			return -EQ_MAX_DB;
		case 'End':
			return EQ_MAX_DB;
		default:
			return null;
	}
}

/** The gain of a pointer at `y` over a band slot: top +12, bottom −12, in 0.5 dB steps. */
export function gainFromPointer(y: number, slotTop: number, slotHeight: number): number {
	const share = slotHeight > 0 ? clamp(1 - (y - slotTop) / slotHeight, 0, 1) : 0.5;
	const v = Math.round((share - 0.5) * 2 * EQ_MAX_DB * 2) / 2;
	return clamp(v, -EQ_MAX_DB, EQ_MAX_DB) + 0;
}

/**
 * The stored presets; anything unreadable counts as none. A preset keeps every band and
 * member it was stored with (a newer build's more bands, members of its own): the map is
 * written back whole, and the engine takes only its own bands (applyCustomPreset).
 */
export function parseCustomPresets(text: string | null | undefined): CustomPresets {
	if (!text) return {};
	try {
		const raw = JSON.parse(text);
		if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return {};
		const out: CustomPresets = {};
		for (const [name, p] of Object.entries(raw as Record<string, { bands?: unknown; preamp?: unknown }>)) {
			if (!p || typeof p !== 'object') continue;
			const bands = Array.isArray(p.bands) ? p.bands.map((b) => Number(b) || 0) : [];
			out[name] = { ...p, bands, preamp: Number(p.preamp) || 0 };
		}
		return out;
	} catch {
		return {};
	}
}

// The built-in presets go by their English names to the engine; shown, they follow the language.
const PRESET_LABELS: Readonly<Record<string, string>> = {
	Flat: markText('Linear'),
	Rock: markText('Rock'),
	Pop: markText('Pop'),
	Jazz: markText('Jazz'),
	Classical: markText('Klassik'),
	'Bass Boost': markText('Bass-Boost'),
	'Treble Boost': markText('Höhen-Boost'),
	Vocal: markText('Gesang'),
	Electronic: markText('Elektronisch'),
	Loudness: markText('Loudness')
};

/** The shown name of a built-in preset (the translation key; an unknown name as it is). */
export const presetLabel = (name: string) => PRESET_LABELS[name] ?? name;

/** The preset shown as selected: its name, and whether it is one of the user's. */
export interface ActivePreset {
	name: string;
	custom: boolean;
}

/**
 * Whether a preset's chip shows as selected. A user's preset may bear a built-in name
 * ("Rock", "Flat") or "Custom", the name of bands set by hand: by the name alone both chips
 * lit at once, a user's "Flat" lit on opening, and a user's "Custom" after every band moved.
 */
export const presetChipOn = (active: ActivePreset, name: string, custom: boolean): boolean => active.name === name && active.custom === custom;

/**
 * The name the save input proposes: "Custom " and the count of presets plus one, or the next
 * number free. After a deletion the count alone names a preset still stored, and taking
 * the proposal would overwrite it without a word.
 */
export function nextCustomName(presets: CustomPresets): string {
	let n = Object.keys(presets).length + 1;
	while (Object.hasOwn(presets, `Custom ${n}`)) n++;
	return `Custom ${n}`;
}

/**
 * Writes the user's presets whole. A write the program refuses (a full disk) hands `back`
 * the map stored, as `before` when that cannot be read either: a preset shown though not
 * stored would be gone at the next start. Answers whether the map was taken.
 */
export function saveCustomPresets(presets: CustomPresets, back: (stored: CustomPresets) => void = () => {}, before: CustomPresets = {}): Promise<boolean> {
	return saveShownSetting(CUSTOM_PRESETS_KEY, JSON.stringify(presets), (text) => back(parseCustomPresets(text)), JSON.stringify(before));
}

/**
 * The user's presets as the audio settings hold them; `show` gets every new map. All of them
 * live in one setting, written whole, so an edit made while it could not be read waits for it.
 * The audio settings may be open in two windows: each edit lays itself over the map as stored
 * now, or a preset saved in the other window since this one read the map was written away.
 * Edits go one at a time, so that one reads the map the one before it wrote.
 */
export function createCustomPresets(show: (presets: CustomPresets) => void) {
	let presets: CustomPresets = {};
	/** The map as last read or taken by the program. */
	let stored: CustomPresets = {};
	const editTurn = createTurns();
	const book = holdEditsUntilRead<CustomPresets>({
		read: () =>
			invoke<string | null>('get_setting', { key: CUSTOM_PRESETS_KEY }).then(
				(text) => (stored = parseCustomPresets(text)),
				(e) => {
					console.error('Failed to read custom presets:', e);
					return null;
				}
			),
		write: async (p) => {
			if (await saveCustomPresets(p, (back) => show((presets = stored = back)), stored)) stored = p;
		},
		shown: () => presets,
		show: (p) => show((presets = p))
	});
	return {
		/** Shows the stored presets; an unreadable setting shows none. */
		load: (): Promise<void> => book.load().then(() => undefined),
		/** Shows the edited map at once, then writes it. */
		edit: (change: (p: CustomPresets) => CustomPresets): Promise<void> =>
			editTurn('edit', async () => {
				await book.load();
				await book.edit(change);
			})
	};
}

const engineBands = (eq: { bands?: unknown } | null | undefined): number[] | null =>
	Array.isArray(eq?.bands) ? Array.from({ length: EQ_BAND_COUNT }, (_, i) => Number((eq.bands as unknown[])[i]) || 0) : null;

/** The bands the engine plays with, as this page last read or set them; null before either. */
let knownBands: number[] | null = null;

// Every change of the bands reaches the engine in the order given, one at a time: in a
// browser each call is a request of its own, carried out on a worker of its own, so a step
// of a dragged slot, or a preset's band, could land after a newer one and stay while the
// slots showed the newer. A preset chosen while another is still being sent comes after all
// of it, not between its bands.
const bandTurns = createTurns();
const inBandTurn = <T>(run: () => Promise<T>): Promise<T> => bandTurns('bands', run);

/** Sets one band in the engine. */
export function sendEqBand(band: number, gain: number): Promise<void> {
	const next = knownBands ? [...knownBands] : new Array<number>(EQ_BAND_COUNT).fill(0);
	next[band] = gain;
	knownBands = next;
	return inBandTurn(() => invoke('set_eq_band', { band, gain })).then(() => undefined);
}

/**
 * Loads a built-in preset in the engine and answers the bands it then plays (null when they
 * cannot be read); fails with the engine's error when the preset cannot be loaded.
 */
export function loadBuiltinPreset(name: string): Promise<number[] | null> {
	return inBandTurn(async () => {
		await invoke('load_eq_preset', { presetName: name });
		return readEngineEq();
	});
}

// The engine keeps its equaliser only while the program runs: one that restarted behind the
// page plays flat while the settings show the bands chosen. The playing page sets them again.
onBridgeReturn(() => {
	const bands = knownBands;
	if (!bands || bands.every((g) => g === 0) || !isPlayerPage()) return;
	bands.forEach((gain, band) => void sendEqBand(band, gain).catch((e) => console.error('set_eq_band failed:', e)));
});

/**
 * The engine's equaliser as the audio settings open: its bands, and its preamp into the
 * shared store. A settings panel in a window of its own has no player window that read
 * the preamp, and a preset saved there would otherwise keep 0 dB instead of the real one.
 */
export async function readEngineEq(): Promise<number[] | null> {
	try {
		const eq = await invoke<{ bands?: unknown; preamp?: number | null } | null>('get_eq_settings');
		takePreamp(eq);
		const bands = engineBands(eq);
		if (bands) knownBands = bands;
		return bands;
	} catch (e) {
		console.error('get_eq_settings failed:', e);
		return null;
	}
}

/** Sends a stored preset to the engine, bands in order, then the preamp through `setPreamp`. */
export async function applyCustomPreset(p: CustomPreset, setPreamp: (db: number) => void): Promise<number[]> {
	// The engine holds each gain to ±12 dB; a stored preset may hold more (an older version,
	// a setting edited by hand), and the slots show what plays.
	const bands = Array.from({ length: EQ_BAND_COUNT }, (_, i) => clamp(Number(p.bands[i]) || 0, -EQ_MAX_DB, EQ_MAX_DB));
	// All ten join the line at once: awaited one by one, a preset chosen meanwhile would fall
	// between them and the engine play a mixture of the two.
	await Promise.all(bands.map((gain, band) => sendEqBand(band, gain).catch((e) => console.error('set_eq_band failed:', e))));
	setPreamp(Number(p.preamp) || 0);
	return bands;
}

/**
 * Readings of the clip counter: the first sets the baseline, a rise marks the time. Timed by
 * the steady clock: a wall clock set back (as when the machine corrects it on waking) would
 * keep the note up for as long as it went back.
 */
export function createOverloadWatch(now: () => number = () => performance.now()) {
	let last: number | null = null;
	let roseAt: number | null = null;
	return {
		reading(clipCount: number | null | undefined): void {
			const n = Number(clipCount) || 0;
			if (last !== null && n > last) roseAt = now();
			last = n;
		},
		overloaded: () => roseAt !== null && now() - roseAt < OVERLOAD_HOLD_MS,
		reset(): void {
			last = null;
			roseAt = null;
		}
	};
}
