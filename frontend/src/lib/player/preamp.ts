// The equaliser's preamp, shared by the player window and the audio settings: shown at
// once, written through to the engine.
import { get, writable, type Readable } from 'svelte/store';
import { invoke, onBridgeReturn } from '$lib/shared/ipc';
import { invokeInTurn } from '$lib/shared/inTurn';
import { isPlayerPage } from '$lib/frame/playerRole';
import { decimalText, translateIn, type LangId } from '$lib/shared/i18n';

export const PREAMP_MIN_DB = -12;
export const PREAMP_MAX_DB = 12;
export const PREAMP_WHEEL_STEP_DB = 0.5;

const store = writable(0);
/** The preamp in dB. */
export const eqPreamp: Readable<number> = { subscribe: store.subscribe };
/** Whether the preamp shown is the engine's (read from it or set in it), not the start's 0. */
let known = false;
// A program that restarted behind the page starts at 0 dB while the preamp shown stays:
// the playing page sets it again.
onBridgeReturn(() => {
	const v = get(store);
	if (known && v !== 0 && isPlayerPage()) invokeInTurn('set_eq_preamp', { preamp: v }).catch((e) => console.error('set_eq_preamp failed:', e));
});

/** Shows the engine's preamp as read from `get_eq_settings` (0 when it carries none). */
export function takePreamp(eq: { preamp?: number | null } | null | undefined): void {
	const v = Number(eq?.preamp);
	known = true;
	store.set(Number.isFinite(v) ? v : 0);
}

export async function loadPreamp(): Promise<void> {
	try {
		takePreamp(await invoke<{ preamp?: number | null } | null>('get_eq_settings'));
	} catch (e) {
		console.error('get_eq_settings failed:', e);
	}
}

export function setPreamp(db: number): void {
	const v = Math.min(PREAMP_MAX_DB, Math.max(PREAMP_MIN_DB, Number(db) || 0));
	known = true;
	store.set(v);
	invokeInTurn('set_eq_preamp', { preamp: v }).catch((e) => console.error('set_eq_preamp failed:', e));
}

/** "+3.5dB", "0dB", "-2dB": one decimal, a trailing ".0" dropped. */
export function formatDb(db: number): string {
	const text = (Math.round(db * 10) / 10).toFixed(1).replace(/\.0$/, '');
	return `${db > 0 ? '+' : ''}${text === '-0' ? '0' : text}dB`;
}

/**
 * A gain as a screen reader says it, in the language shown: "+3,5 Dezibel", "0 Dezibel". The
 * display's "+3.5dB" was read with a decimal point in German and its unit as letters.
 */
export function dbSpoken(db: number, language: LangId): string {
	// the tenths the display shows, and no "-0" for a gain that rounds to nothing
	const tenths = Math.round((Number(db) || 0) * 10) / 10 || 0;
	const text = decimalText(tenths, Number.isInteger(tenths) ? 0 : 1, language);
	return translateIn(language, '{db} Dezibel', { db: tenths > 0 ? `+${text}` : text, n: Math.abs(tenths) });
}
