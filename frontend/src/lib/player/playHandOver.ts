// A play that one page was timing when it stopped being the player, while the engine went
// on: its tab closed or reloaded, or another tab took the player over. The listening is
// one, so it stays one row: the page leaves its play in the origin's storage, and the page
// that plays next continues it while the engine still holds that track, or ends it where
// its sound stopped. A track the engine moved on to meanwhile (its next file, pre-queued)
// had no page to record it; that page opens its play.
import { safeSetItem } from '$lib/shared/ipc';
import { pathKey, type TrackMetadata } from '$lib/shared/track';
import { followStoredKey } from '$lib/shared/storedElsewhere';
import type { PlaybackContext } from '$lib/player/playerStore';
import { isWebStream } from '$lib/player/waveform';

export const HANDED_PLAY_KEY = 'mavelin_handed_play';

export interface HandedPlay {
	track: TrackMetadata;
	/** Its start is recorded and its row waits for the end; unheard, nothing was recorded yet. */
	heard: boolean;
	/** The engine reached its end by itself just before. */
	ranOut: boolean;
	context: PlaybackContext;
	duration: number;
	wallClockStartMs: number;
	totalPausedMs: number;
	/** Set while nothing sounded at the hand-over (a pause). */
	pauseStartMs: number | null;
	/** When it was handed over, and where the engine stood in it then. */
	leftAtMs: number;
	position: number;
}

/** The engine as the taking page reads it. */
export interface EngineView {
	path: string | null;
	isPlaying: boolean;
	position: number;
	duration: number;
}

export interface HandedFate {
	/** The play goes on in the taking page, on its row. */
	continues: boolean;
	/** Its pause as it stands now: the time after its sound stopped is no listening. */
	pauseStartMs: number | null;
	totalPausedMs: number;
	/** It reached its end by itself: a natural end, not a skip. */
	ranOut: boolean;
	/** The engine holds a file no page records: the taking page opens its play. */
	openCurrent: boolean;
}

/** How close to its length a stopped engine stands when it played a file to the end. */
const END_SLACK_S = 0.25;
/** How close to its length a play's estimated end may fall and still be one that ran out. */
const RAN_OUT_SLACK_MS = 1000;

/** Whether a stopped engine played its file to the end (it then stands at the length). */
export function engineRanOut(e: EngineView): boolean {
	return e.path !== null && !e.isPlaying && e.duration > 0 && e.position >= e.duration - END_SLACK_S;
}

/**
 * What becomes of a handed-over play, from the engine now. `free`: the taking page times no
 * play of its own and starts none (it may then continue this one and open one for the
 * engine's file). Nobody told the page what happened between: a play that sounded at the
 * hand-over sounded on until the engine says otherwise, and no longer than to its end.
 */
export function handedPlayFate(h: HandedPlay, e: EngineView, nowMs: number, free: boolean): HandedFate {
	const holds = e.path !== null && pathKey(e.path) === pathKey(h.track.path);
	const ended = engineRanOut(e);
	let { pauseStartMs, totalPausedMs } = h;
	if (h.heard && holds && free && !ended && !h.ranOut) {
		if (pauseStartMs !== null && e.isPlaying) {
			// Someone resumed it; when is unknown, so none of that pause counts.
			totalPausedMs += Math.max(0, nowMs - pauseStartMs);
			pauseStartMs = null;
		} else if (pauseStartMs === null && !e.isPlaying) {
			// Paused since: where it stands says how long it sounded on.
			const at = h.leftAtMs + (e.position - h.position) * 1000;
			pauseStartMs = Math.min(nowMs, Math.max(h.leftAtMs, at));
		}
		return { continues: true, pauseStartMs, totalPausedMs, ranOut: false, openCurrent: false };
	}
	let ranOut = h.ranOut || (holds && ended);
	if (pauseStartMs === null) {
		const endOfTrackMs = h.duration > 0 ? h.leftAtMs + Math.max(0, h.duration - h.position) * 1000 : Infinity;
		let endMs = Math.min(endOfTrackMs, nowMs);
		// Another play in the engine (another file, or this page's own play of it) began where
		// this one's sound stopped at the latest.
		if (e.path !== null && (!holds || !free)) endMs = Math.min(endMs, nowMs - Math.max(0, e.position) * 1000);
		pauseStartMs = Math.max(h.leftAtMs, endMs);
		ranOut ||= pauseStartMs >= endOfTrackMs - RAN_OUT_SLACK_MS;
	}
	const openCurrent = free && e.path !== null && !isWebStream(e.path) && !(holds && h.heard);
	return { continues: false, pauseStartMs, totalPausedMs, ranOut, openCurrent };
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;

/** Leaves a play for the page that plays next. */
export function storeHandedPlay(h: HandedPlay): void {
	safeSetItem(HANDED_PLAY_KEY, JSON.stringify(h));
}

const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function asHandedPlay(v: unknown): HandedPlay | null {
	if (!v || typeof v !== 'object') return null;
	const h = v as Record<string, unknown>;
	const track = h.track as Record<string, unknown> | null;
	const context = h.context as Record<string, unknown> | null;
	if (!track || typeof track !== 'object' || typeof track.path !== 'string' || track.path === '') return null;
	if (!context || typeof context !== 'object') return null;
	if (typeof h.heard !== 'boolean' || typeof h.ranOut !== 'boolean') return null;
	for (const key of ['duration', 'wallClockStartMs', 'totalPausedMs', 'leftAtMs', 'position'])
		if (!isNumber(h[key])) return null;
	if (h.pauseStartMs !== null && !isNumber(h.pauseStartMs)) return null;
	return v as HandedPlay;
}

/** Takes the play left in storage, if any: it is then this page's alone. */
export function takeHandedPlay(): HandedPlay | null {
	let text: string | null = null;
	try {
		text = g.localStorage?.getItem(HANDED_PLAY_KEY) ?? null;
		if (text !== null) g.localStorage.removeItem(HANDED_PLAY_KEY);
	} catch (e) {
		console.warn('Failed to read the handed-over play:', e);
		return null;
	}
	if (text === null) return null;
	try {
		const h = asHandedPlay(JSON.parse(text));
		if (!h) console.warn('A handed-over play was unreadable and is dropped');
		return h;
	} catch {
		console.warn('A handed-over play was unreadable and is dropped');
		return null;
	}
}

/** Calls `onHanded` whenever another page leaves a play. */
export function followHandedPlays(onHanded: () => void): () => void {
	return followStoredKey(HANDED_PLAY_KEY, onHanded, typeof g.addEventListener === 'function' ? g : null);
}
