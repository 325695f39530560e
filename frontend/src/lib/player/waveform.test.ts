import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ invoke: vi.fn<(cmd: string, args?: Record<string, unknown>) => Promise<unknown>>() }));
vi.mock('../shared/ipc', async (original) => ({ ...(await original<typeof import('../shared/ipc')>()), invoke: bridge.invoke }));

import { isPlayedBar, seekFraction, seekKeyDirection, seekKeyStep, startsSeekDrag, timeAtPointer, WaveformLoader } from './waveform';

beforeEach(() => {
	vi.useFakeTimers();
	bridge.invoke.mockReset();
});
afterEach(() => vi.useRealTimers());

describe('waveform fetching', () => {
	it('fetches only the last of two tracks chosen within 400 ms, and clears the old waveform at once', async () => {
		bridge.invoke.mockResolvedValue([0.2, 1]);
		const got: number[][] = [];
		const loader = new WaveformLoader((p) => got.push(p));
		loader.setPath('/a.flac');
		vi.advanceTimersByTime(399);
		loader.setPath('/b.flac');
		vi.advanceTimersByTime(399);
		expect(bridge.invoke).not.toHaveBeenCalled();
		await vi.advanceTimersByTimeAsync(1);
		expect(bridge.invoke.mock.calls).toEqual([['get_waveform', { path: '/b.flac' }]]);
		expect(got).toEqual([[], [], [0.2, 1]]);
	});

	it('fetches the same path again for another version of its file, showing the old outline until the new one', async () => {
		bridge.invoke.mockResolvedValueOnce([0.2]).mockResolvedValueOnce([0.9]);
		const got: number[][] = [];
		const loader = new WaveformLoader((p) => got.push(p));
		loader.setPath('/a.flac', 1000);
		await vi.advanceTimersByTimeAsync(400);
		// played again as it was: nothing asked
		loader.setPath('/a.flac', 1000);
		await vi.advanceTimersByTimeAsync(400);
		// replaced under its name
		loader.setPath('/a.flac', 2000);
		await vi.advanceTimersByTimeAsync(400);
		expect(bridge.invoke).toHaveBeenCalledTimes(2);
		expect(got).toEqual([[], [0.2], [0.9]]);
	});

	it.each([
		['cannot be outlined', () => Promise.reject('empty signal')],
		['answers no outline', () => Promise.resolve([])]
	])('takes the old outline away when the file replaced under its name %s', async (_name, second) => {
		bridge.invoke.mockResolvedValueOnce([0.2, 1]).mockImplementationOnce(second);
		const got: number[][] = [];
		const loader = new WaveformLoader((p) => got.push(p));
		loader.setPath('/a.flac', 1000);
		await vi.advanceTimersByTimeAsync(400);
		loader.setPath('/a.flac', 2000);
		await vi.advanceTimersByTimeAsync(400);
		expect(got).toEqual([[], [0.2, 1], []]);
	});

	it('drops an answer for a track no longer shown, empty answers and failures', async () => {
		let answer!: (v: unknown) => void;
		bridge.invoke.mockImplementationOnce(() => new Promise((r) => (answer = r)));
		const got: number[][] = [];
		const loader = new WaveformLoader((p) => got.push(p));
		loader.setPath('/a.flac');
		await vi.advanceTimersByTimeAsync(400);
		loader.setPath('/b.flac');
		answer([0.5]);
		await vi.advanceTimersByTimeAsync(0);
		expect(got).toEqual([[], []]);

		bridge.invoke.mockResolvedValueOnce([]);
		await vi.advanceTimersByTimeAsync(400);
		bridge.invoke.mockRejectedValueOnce('empty signal');
		loader.setPath('/c.flac');
		await vi.advanceTimersByTimeAsync(400);
		expect(got).toEqual([[], [], []]);
	});

	it.each(['', 'http://radio.example/stream', 'HTTPS://radio.example/x'])('fetches nothing for "%s"', async (path) => {
		const loader = new WaveformLoader(() => {});
		loader.setPath('/a.flac');
		loader.setPath(path);
		await vi.advanceTimersByTimeAsync(1000);
		expect(bridge.invoke).not.toHaveBeenCalled();
	});

	it('fetches and delivers nothing after it is destroyed', async () => {
		bridge.invoke.mockResolvedValue([1]);
		const got = vi.fn();
		const loader = new WaveformLoader(got);
		loader.setPath('/a.flac');
		loader.destroy();
		await vi.advanceTimersByTimeAsync(1000);
		expect(bridge.invoke).not.toHaveBeenCalled();
	});
});

describe('seek arithmetic', () => {
	it.each([
		[30, 120, 0.25],
		[-5, 120, 0],
		[500, 120, 1],
		[10, 0, 0],
		[NaN, 100, 0]
	])('position %s of %s is fraction %s', (p, d, f) => expect(seekFraction(p, d)).toBe(f));

	it('maps the pointer to a time within the track', () => {
		expect(timeAtPointer(150, 100, 200, 60)).toBe(15);
		expect(timeAtPointer(20, 100, 200, 60)).toBe(0);
		expect(timeAtPointer(900, 100, 200, 60)).toBe(60);
	});

	// A slider moves with both arrow pairs; a phone's screen reader adjusts it with Up and Down.
	it.each([
		['ArrowRight', 1],
		['ArrowUp', 1],
		['ArrowLeft', -1],
		['ArrowDown', -1],
		['Home', null],
		['Enter', null]
	])('%s steps the seek bar by %s', (key, direction) => expect(seekKeyDirection(key)).toBe(direction));

	const press = (key: string, mods: Partial<{ ctrlKey: boolean; altKey: boolean; metaKey: boolean }> = {}) => ({
		key,
		ctrlKey: false,
		altKey: false,
		metaKey: false,
		...mods
	});
	// A station (or a track whose length is not known yet) has duration 0: a key step or a
	// click there must not seek it to its start, and a right or middle click never seeks.
	it.each([
		['key step on a track', () => seekKeyStep(press('ArrowDown'), 60), -1],
		['key step on a station', () => seekKeyStep(press('ArrowRight'), 0), null],
		['key step with an unknown length', () => seekKeyStep(press('ArrowUp'), NaN), null],
		['shortcut with Ctrl', () => seekKeyStep(press('ArrowRight', { ctrlKey: true }), 60), null],
		['shortcut with Alt', () => seekKeyStep(press('ArrowLeft', { altKey: true }), 60), null],
		['shortcut with Meta', () => seekKeyStep(press('ArrowLeft', { metaKey: true }), 60), null],
		['primary press on a track', () => startsSeekDrag(0, 60), true],
		['primary press on a station', () => startsSeekDrag(0, 0), false],
		['middle press', () => startsSeekDrag(1, 60), false],
		['right press', () => startsSeekDrag(2, 60), false]
	])('%s', (_name, act, expected) => expect(act()).toBe(expected));

	it('draws a bar as played when its middle is reached', () => {
		expect([0, 1, 2, 3].map((i) => isPlayedBar(i, 4, 0.375))).toEqual([true, true, false, false]);
		expect(isPlayedBar(0, 60, 0)).toBe(false);
	});
});
