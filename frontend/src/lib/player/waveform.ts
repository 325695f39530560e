// The waveform seek bar's arithmetic and its fetching of the track's waveform.
import { invoke } from '../shared/ipc';

export const WAVEFORM_DELAY_MS = 400;

export const isWebStream = (path: string) => /^https?:\/\//i.test(path);

/**
 * A stream without an end (a station): a web address with no known length. A remote
 * library's track comes as a web address too, but with its length, and plays like a file.
 */
export const isLiveStream = (path: string, duration: number | null | undefined) =>
	isWebStream(path) && !(typeof duration === 'number' && Number.isFinite(duration) && duration > 0);

const clamp = (v: number, lo: number, hi: number) => (v < lo ? lo : v > hi ? hi : v);

/** How far the position is into the track, 0..1 (0 for an unknown length). */
export function seekFraction(position: number, duration: number): number {
	if (!(duration > 0) || !Number.isFinite(position)) return 0;
	return clamp(position / duration, 0, 1);
}

/** The time under a pointer at x on a bar starting at `left`, `width` wide. */
export function timeAtPointer(x: number, left: number, width: number, duration: number): number {
	if (!(width > 0)) return 0;
	return clamp((x - left) / width, 0, 1) * duration;
}

/**
 * Which way a key steps the seek bar, null for a key it leaves alone. Up and Down step it as
 * Right and Left do, as on any slider: a screen reader's adjust gesture on a phone arrives as
 * Up or Down, and a keyboard user finds the bar's value moving with either pair.
 */
export function seekKeyDirection(key: string): 1 | -1 | null {
	if (key === 'ArrowRight' || key === 'ArrowUp') return 1;
	if (key === 'ArrowLeft' || key === 'ArrowDown') return -1;
	return null;
}

/**
 * The step a key press on the seek bar makes, null where the bar leaves it alone: a
 * shortcut with a modifier, another key, or a track of unknown length (a station), where a
 * step would seek it to its start.
 */
export function seekKeyStep(
	e: { key: string; ctrlKey: boolean; altKey: boolean; metaKey: boolean },
	duration: number
): 1 | -1 | null {
	if (e.ctrlKey || e.altKey || e.metaKey || !(duration > 0)) return null;
	return seekKeyDirection(e.key);
}

/**
 * Whether a press starts a drag: only the primary button, on a track with a length. A
 * right click opens the context menu and a middle click pastes or scrolls; neither seeks.
 */
export const startsSeekDrag = (button: number, duration: number) => button === 0 && duration > 0;

/** Bar i of `count` is drawn as played when its middle is at or before the fraction. */
export const isPlayedBar = (i: number, count: number, fraction: number) => (i + 0.5) / count <= fraction;

/**
 * Fetches the waveform of the track shown, 400 ms after the path settles: a quick
 * succession of tracks fetches only the last one, and an answer for a track no longer
 * shown is dropped.
 */
export class WaveformLoader {
	#path = '';
	#version: number | null = null;
	#destroyed = false;
	#timer: ReturnType<typeof setTimeout> | null = null;

	constructor(private readonly onWaveform: (peaks: number[]) => void) {}

	/**
	 * The track changed: the waveform is cleared at once and fetched again later. The same
	 * path in another version of its file (its size: replaced under its name, tagged anew)
	 * is fetched again too, its old outline shown until the new one comes.
	 */
	setPath(path: string, version: number | null = null): void {
		const samePath = path === this.#path;
		if (this.#destroyed || (samePath && version === this.#version)) return;
		this.#path = path;
		this.#version = version;
		this.cancel();
		if (!samePath) this.onWaveform([]);
		if (!path || isWebStream(path)) return;
		this.#timer = setTimeout(() => {
			this.#timer = null;
			const current = () => !this.#destroyed && this.#path === path && this.#version === version;
			// No waveform (a file that cannot be decoded, a peer track): the plain track. Where
			// the file was replaced under its name, the outline shown is the old file's, not
			// this one's, and goes too.
			const none = () => {
				if (current() && samePath) this.onWaveform([]);
			};
			invoke<unknown>('get_waveform', { path }).then((peaks) => {
				if (!current()) return;
				if (!Array.isArray(peaks) || peaks.length === 0) return none();
				this.onWaveform(peaks.map((p) => (typeof p === 'number' && Number.isFinite(p) ? clamp(p, 0, 1) : 0)));
			}, none);
		}, WAVEFORM_DELAY_MS);
	}

	cancel(): void {
		if (this.#timer) clearTimeout(this.#timer);
		this.#timer = null;
	}

	/** The view is gone: nothing more is fetched or delivered. */
	destroy(): void {
		this.cancel();
		this.#destroyed = true;
	}
}
