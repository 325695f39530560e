import { afterEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
	handlers: new Map<string, (e: { payload: unknown }) => void>(),
	listen: vi.fn(),
	unlisten: vi.fn()
}));
vi.mock('../shared/ipc', async (original) => ({
	...(await original<typeof import('../shared/ipc')>()),
	listen: bridge.listen
}));

import {
	barColor,
	barGeometry,
	createVuMeter,
	DEFAULT_VIZ_COLORS,
	drawVisualizer,
	stepVuLevels,
	subscribeSpectrum,
	vuBarPercent,
	vuTargets,
	type DrawingContext
} from './spectrum';
import { ICONS } from '../shared/icons';
import { stubReducedMotion } from '../shared/testing/motionQuery';

afterEach(() => {
	vi.unstubAllGlobals();
	bridge.listen.mockReset();
	bridge.unlisten.mockReset();
});

/** A context that records what was painted. */
function recorder() {
	const ops: (string | number)[][] = [];
	const ctx = {
		fillStyle: '' as unknown,
		strokeStyle: '' as unknown,
		lineWidth: 1,
		font: '',
		textAlign: 'start',
		textBaseline: 'alphabetic',
		createLinearGradient: (...a: number[]) => {
			const stops: [number, string][] = [];
			ops.push(['gradient', ...a]);
			return { addColorStop: (o: number, c: string) => void stops.push([o, c]), stops };
		},
		fillRect(x: number, y: number, w: number, h: number) {
			ops.push(['rect', String(typeof this.fillStyle === 'string' ? this.fillStyle : 'gradient'), x, y, w, h]);
		},
		fillText(t: string, x: number, y: number) {
			ops.push(['text', t, x, y, this.font, String(this.fillStyle)]);
		},
		beginPath: () => void ops.push(['begin']),
		moveTo: (x: number, y: number) => void ops.push(['move', x, y]),
		lineTo: (x: number, y: number) => void ops.push(['line', x, y]),
		stroke() {
			ops.push(['stroke', String(this.strokeStyle), this.lineWidth]);
		}
	};
	return { ctx: ctx as unknown as DrawingContext, ops };
}

const frame = (bands: number[], wave: number[] = []) => ({ bands, wave, sample_rate: 44100 });

describe('visualizer drawing', () => {
	it('lays 64 bands on 320 px with a 1 px gap and 4 px bars', () => {
		expect(barGeometry(0, 64, 320, 100, 0.5)).toEqual({ x: 0, width: 4, height: 48 });
		expect(barGeometry(10, 64, 320, 100, 1)).toEqual({ x: 50, width: 4, height: 95 });
		expect(barGeometry(3, 10, 100, 10, 2)).toEqual({ x: 30, width: 9, height: 10 }); // gap 1, clamped value
	});

	it.each([
		[1, 'hsl(0, 80%, 65%)'],
		[0, 'hsl(120, 80%, 45%)'],
		[0.5, 'hsl(60, 80%, 55%)']
	])('colours a band at %s as %s', (v, colour) => {
		expect(barColor(v, null)).toBe(colour);
		expect(barColor(v, '#ff00aa')).toBe('#ff00aa');
	});

	it('draws a silent band as its cap only, and clips a full band\'s cap at the top edge', () => {
		const { ctx, ops } = recorder();
		drawVisualizer(ctx, 320, 40, frame([0, 1]), 'bars', DEFAULT_VIZ_COLORS, 'w');
		const rects = ops.filter((o) => o[0] === 'rect');
		expect(rects[0]).toEqual(['rect', 'gradient', 0, 0, 320, 40]);
		// band 0: no bar, a 2 px cap 2 px above the bottom edge
		expect(rects[1]).toEqual(['rect', 'rgba(255, 255, 255, 0.55)', 9, 36, 141, 2]);
		// band 1: 38 px high; its cap would lie above the top edge and is clipped away
		expect(rects[2]).toEqual(['rect', 'hsl(0, 80%, 65%)', 169, 2, 141, 38]);
		expect(rects).toHaveLength(3);
	});

	it('shows the waiting text before the first frame, at 12 % of the height but at least 10 px', () => {
		const { ctx, ops } = recorder();
		drawVisualizer(ctx, 200, 50, null, 'bars', DEFAULT_VIZ_COLORS, 'Warte auf Audio…');
		expect(ops.find((o) => o[0] === 'text')).toEqual(['text', 'Warte auf Audio…', 100, 25, '10px sans-serif', 'rgba(160, 180, 200, 0.35)']);
		const tall = recorder();
		drawVisualizer(tall.ctx, 200, 200, null, 'oscilloscope', DEFAULT_VIZ_COLORS, 'x');
		expect(tall.ops.find((o) => o[0] === 'text')?.[4]).toBe('24px sans-serif');
	});

	it('draws the oscilloscope line through the samples, then the centre line', () => {
		const { ctx, ops } = recorder();
		drawVisualizer(ctx, 100, 360, frame([], [0, 1, -1]), 'oscilloscope', { ...DEFAULT_VIZ_COLORS, ink: 'red' }, 'w');
		const path = ops.filter((o) => ['move', 'line', 'stroke'].includes(String(o[0])));
		expect(path).toEqual([
			['move', 0, 180],
			['line', 50, 180 - 162],
			['line', 100, 180 + 162],
			['stroke', 'red', 2],
			['move', 0, 180],
			['line', 100, 180],
			['stroke', 'rgba(255, 255, 255, 0.08)', 1]
		]);
		const one = recorder();
		drawVisualizer(one.ctx, 100, 100, frame([], [0.5]), 'oscilloscope', DEFAULT_VIZ_COLORS, 'w');
		expect(one.ops.some((o) => o[0] === 'stroke')).toBe(false);
	});
});

describe('VU meter', () => {
	it('averages five groups of bands', () => {
		const bands = Array.from({ length: 64 }, (_, i) => (i < 12 ? 1 : i < 25 ? 0.5 : 0));
		expect(vuTargets(bands)).toEqual([1, 0.5, 0, 0, 0]);
		expect(vuTargets([])).toEqual([0, 0, 0, 0, 0]);
		expect(vuTargets([0.2, 0.4, 0.6])).toEqual([0, 0.2, 0, 0.4, 0.6]); // groups 0 and 2 are empty
	});

	/** Frames until the meter stops, and the frame at which `when` first held. */
	function run(from: number, to: number, when: (level: number) => boolean) {
		let levels = [from, 0, 0, 0, 0];
		let frames = 0;
		let hit = -1;
		for (;;) {
			const next = stepVuLevels(levels, [to, 0, 0, 0, 0]);
			if (!next) break;
			levels = next;
			frames++;
			if (hit < 0 && when(levels[0])) hit = frames;
		}
		return { frames, hit, level: levels[0] };
	}

	it('falls from 1 to the 8 % floor after 13 frames and stops after 19, near 0.023', () => {
		const fall = run(1, 0, (l) => vuBarPercent(l) === 8);
		expect(fall.hit).toBe(13);
		expect(fall.frames).toBe(19);
		expect(fall.level).toBeCloseTo(0.023, 3);
	});

	it('rises from 0 past 0.99 after 6 frames', () => {
		expect(run(0, 1, (l) => l > 0.99).hit).toBe(6);
	});

	it('reports nothing to redraw while no level moves by more than 0.005', () => {
		expect(stepVuLevels([0.5, 0.5, 0.5, 0.5, 0.5], [0.505, 0.5, 0.5, 0.5, 0.5])).toBeNull();
		expect(stepVuLevels([0.5, 0.5, 0.5, 0.5, 0.5], [0.52, 0.5, 0.5, 0.5, 0.5])).not.toBeNull();
	});
});

describe('VU meter over time', () => {
	/** Animation frames run by hand; `pending` is whether one is asked for. */
	function frames() {
		const queue = new Map<number, () => void>();
		let next = 0;
		return {
			request: (run: () => void) => (queue.set(++next, run), next),
			cancel: (id: number) => void queue.delete(id),
			pending: () => queue.size > 0,
			run(n: number) {
				for (let i = 0; i < n; i++) {
					const [id, run] = queue.entries().next().value ?? [];
					if (!run) return;
					queue.delete(id!);
					run();
				}
			}
		};
	}
	const loud = new Array(64).fill(1);
	// Each meter stops after its test: a meter left running keeps the motion setting of its
	// own stand-in.
	const stops: (() => void)[] = [];
	afterEach(() => stops.splice(0).forEach((stop) => stop()));

	function meter(reduce: boolean) {
		const motion = stubReducedMotion(reduce);
		const clock = frames();
		let levels = [0, 0, 0, 0, 0];
		const vu = createVuMeter((l) => (levels = l), clock);
		stops.push(() => vu.stop());
		return { motion, clock, vu, levels: () => levels };
	}

	it('follows the spectrum while shown and rests at silence when hidden', () => {
		const { clock, vu, levels } = meter(false);
		vu.feed(loud);
		vu.setShown(true);
		clock.run(6);
		expect(Math.min(...levels())).toBeGreaterThan(0.99);
		vu.setShown(false);
		expect(levels()).toEqual([0, 0, 0, 0, 0]);
		expect(clock.pending()).toBe(false);
	});

	it('stands still while less motion is asked, and follows a change of that setting at once', () => {
		const { motion, clock, vu, levels } = meter(true);
		vu.feed(loud);
		vu.setShown(true);
		clock.run(6);
		expect(levels()).toEqual([0, 0, 0, 0, 0]);
		expect(clock.pending()).toBe(false);

		motion.set(false);
		clock.run(6);
		expect(Math.min(...levels())).toBeGreaterThan(0.99);

		motion.set(true);
		expect(levels()).toEqual([0, 0, 0, 0, 0]);
		expect(clock.pending()).toBe(false);

		vu.stop();
		expect(motion.listening()).toBe(0);
	});
});

describe('spectrum subscription', () => {
	it('keeps frames flowing until stopped, and stops a registration that lands after the view is gone', async () => {
		let land!: () => void;
		bridge.listen.mockImplementation((_name: string, handler: (e: { payload: unknown }) => void) => {
			bridge.handlers.set('spectrum', handler);
			return new Promise((r) => (land = () => r(bridge.unlisten)));
		});
		const frames: unknown[] = [];
		const stop = subscribeSpectrum((f) => frames.push(f), () => {});
		expect(bridge.listen).toHaveBeenCalledWith('visualizer:spectrum', expect.any(Function));
		stop();
		land();
		await Promise.resolve();
		await Promise.resolve();
		expect(bridge.unlisten).toHaveBeenCalledTimes(1);
		bridge.handlers.get('spectrum')!({ payload: { bands: [1] } });
		expect(frames).toEqual([]);
	});

	it('hands on sanitised frames and reports a failed registration', async () => {
		bridge.listen.mockImplementationOnce(async (_n: string, handler: (e: { payload: unknown }) => void) => {
			handler({ payload: { bands: [0.5, 'x', null], sample_rate: 48000 } });
			return bridge.unlisten;
		});
		const frames: unknown[] = [];
		subscribeSpectrum((f) => frames.push(f), () => {});
		expect(frames).toEqual([{ bands: [0.5, 0, 0], wave: [], sample_rate: 48000 }]);

		bridge.listen.mockRejectedValueOnce('no events');
		const failed = vi.fn();
		subscribeSpectrum(() => {}, failed);
		await Promise.resolve();
		await Promise.resolve();
		expect(failed).toHaveBeenCalledWith('no events');
	});
});

describe('icons', () => {
	it('has the 56 glyphs', () => {
		expect(Object.keys(ICONS)).toHaveLength(56);
		for (const name of ['play', 'repeat-one', 'star-fill', 'for-you', 'sparkles', 'underscore']) expect(ICONS[name]).toBeDefined();
	});
});
