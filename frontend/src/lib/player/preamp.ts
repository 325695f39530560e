// The equaliser's preamp, shared by the player window and the audio settings: shown at
// once, written through to the engine.
import { writable, type Readable } from 'svelte/store';
import { invoke } from '$lib/shared/ipc';

export const PREAMP_MIN_DB = -12;
export const PREAMP_MAX_DB = 12;
export const PREAMP_WHEEL_STEP_DB = 0.5;

const store = writable(0);
/** The preamp in dB. */
export const eqPreamp: Readable<number> = { subscribe: store.subscribe };

/** Shows the engine's preamp as read from `get_eq_settings` (0 when it carries none). */
export function takePreamp(eq: { preamp?: number | null } | null | undefined): void {
	const v = Number(eq?.preamp);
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
	store.set(v);
	invoke('set_eq_preamp', { preamp: v }).catch((e) => console.error('set_eq_preamp failed:', e));
}

/** "+3.5dB", "0dB", "-2dB": one decimal, a trailing ".0" dropped. */
export function formatDb(db: number): string {
	const text = (Math.round(db * 10) / 10).toFixed(1).replace(/\.0$/, '');
	return `${db > 0 ? '+' : ''}${text === '-0' ? '0' : text}dB`;
}
