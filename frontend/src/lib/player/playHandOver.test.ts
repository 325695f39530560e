import { afterEach, describe, expect, it, vi } from 'vitest';
import { meta } from '$lib/shared/testing/tracks';
import { HANDED_PLAY_KEY, handedPlayFate, storeHandedPlay, takeHandedPlay, type EngineView, type HandedPlay } from './playHandOver';

const LEFT = 1_000_000;

/** A 200 s track heard from LEFT - 60 s, handed over at 60 s while sounding. */
function handed(extra: Partial<HandedPlay> = {}): HandedPlay {
	return {
		track: meta('/m/Straße.flac', { duration: 200 }),
		heard: true,
		ranOut: false,
		context: { shuffle: false, repeat: 'none', currentIndex: 0 },
		duration: 200,
		wallClockStartMs: LEFT - 60_000,
		totalPausedMs: 0,
		pauseStartMs: null,
		leftAtMs: LEFT,
		position: 60,
		...extra
	};
}
const engine = (path: string | null, isPlaying: boolean, position: number, duration = 200): EngineView => ({ path, isPlaying, position, duration });

describe('what becomes of a handed-over play', () => {
	// [what happened, the play, the engine now, seconds since the hand-over, the page free, expected]
	const cases: [string, Partial<HandedPlay>, EngineView, number, boolean, Partial<ReturnType<typeof handedPlayFate>>][] = [
		['the engine plays on in it: it goes on, all of it heard', {}, engine('/m/Straße.flac', true, 90), 30, true,
			{ continues: true, pauseStartMs: null, totalPausedMs: 0, openCurrent: false }],
		['paused since: it goes on, paused from where it stands', {}, engine('/m/Straße.flac', false, 70), 30, true,
			{ continues: true, pauseStartMs: LEFT + 10_000 }],
		['paused at the hand-over and resumed since: none of that pause counts', { pauseStartMs: LEFT - 5_000 }, engine('/m/Straße.flac', true, 70), 30, true,
			{ continues: true, pauseStartMs: null, totalPausedMs: 35_000 }],
		['still paused: the pause runs on', { pauseStartMs: LEFT - 5_000 }, engine('/m/Straße.flac', false, 60), 600, true,
			{ continues: true, pauseStartMs: LEFT - 5_000 }],
		['it played to its end: a natural end where its sound stopped', {}, engine('/m/Straße.flac', false, 200), 600, true,
			{ continues: false, ranOut: true, pauseStartMs: LEFT + 140_000, openCurrent: false }],
		['the engine moved on to its next file: it ran out, the next one opens', {}, engine('/m/next.flac', true, 20), 160, true,
			{ continues: false, ranOut: true, pauseStartMs: LEFT + 140_000, openCurrent: true }],
		['another file began before its end: left there, no natural end', {}, engine('/m/next.flac', true, 20), 50, true,
			{ continues: false, ranOut: false, pauseStartMs: LEFT + 30_000, openCurrent: true }],
		['the engine stopped (nothing loaded): it sounded no longer than to its end', {}, engine(null, false, 0), 600, true,
			{ continues: false, ranOut: true, pauseStartMs: LEFT + 140_000, openCurrent: false }],
		['this page plays something itself: the play ends, nothing opens', {}, engine('/m/Straße.flac', true, 3), 10, false,
			{ continues: false, ranOut: false, pauseStartMs: LEFT + 7_000, openCurrent: false }],
		['a radio station plays now: no play opens for it', {}, engine('https://radio.example/stream', true, 5, 0), 10, true,
			{ continues: false, openCurrent: false }],
		['never heard, the engine plays it: its play opens', { heard: false }, engine('/m/Straße.flac', true, 30), 30, true,
			{ continues: false, openCurrent: true }],
		['ran out just before the hand-over', { ranOut: true, position: 200 }, engine('/m/Straße.flac', false, 200), 5, true,
			{ continues: false, ranOut: true }]
	];
	it.each(cases)('%s', (_what, play, now, seconds, free, expected) => {
		expect(handedPlayFate(handed(play), now, LEFT + seconds * 1000, free)).toMatchObject(expected);
	});
});

describe('the stored hand-over', () => {
	afterEach(() => vi.unstubAllGlobals());

	it('is taken once, and an unreadable one is dropped', () => {
		const storage = new Map<string, string>();
		vi.stubGlobal('localStorage', {
			getItem: (k: string) => storage.get(k) ?? null,
			setItem: (k: string, v: string) => void storage.set(k, v),
			removeItem: (k: string) => void storage.delete(k)
		});
		vi.spyOn(console, 'warn').mockImplementation(() => {});
		storeHandedPlay(handed());
		expect(takeHandedPlay()).toEqual(handed());
		expect(takeHandedPlay()).toBeNull();
		for (const text of ['{', '{"track":{"path":"/m/a"},"heard":true}', JSON.stringify({ ...handed(), leftAtMs: 'soon' })]) {
			storage.set(HANDED_PLAY_KEY, text);
			expect(takeHandedPlay()).toBeNull();
			expect(storage.has(HANDED_PLAY_KEY)).toBe(false);
		}
	});
});
