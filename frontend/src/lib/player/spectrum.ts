// The back end's spectrum frames ("visualizer:spectrum", about every 50 ms while the front
// end is visible), their drawing on a canvas, and the VU meter's level steps. Views keep
// only the latest frame and draw in animation frames, never per event.
import { listen } from '../shared/ipc';
import { reducedMotion } from '../shared/motion';

export interface SpectrumFrame {
	/** 0..1, low to high frequencies (64 of them). */
	bands: number[];
	/** -1..1, the latest samples for the oscilloscope. */
	wave: number[];
	sample_rate: number;
}

const numbers = (v: unknown): number[] =>
	Array.isArray(v) ? v.map((x) => (typeof x === 'number' && Number.isFinite(x) ? x : 0)) : [];

/** A frame from an event's payload; missing or malformed lists become empty. */
export function toSpectrumFrame(payload: unknown): SpectrumFrame {
	const p = (payload ?? {}) as { bands?: unknown; wave?: unknown; sample_rate?: unknown };
	return {
		bands: numbers(p.bands),
		wave: numbers(p.wave),
		sample_rate: typeof p.sample_rate === 'number' ? p.sample_rate : 0
	};
}

/**
 * Subscribes to the spectrum frames until the result is called, which may be before the
 * registration has completed (the registration is then stopped as soon as it lands).
 * `onFailure` hears a failed registration.
 */
export function subscribeSpectrum(onFrame: (frame: SpectrumFrame) => void, onFailure: (e: unknown) => void): () => void {
	let stopped = false;
	let stop: (() => void) | null = null;
	listen('visualizer:spectrum', (e) => {
		if (!stopped) onFrame(toSpectrumFrame(e.payload));
	}).then(
		(unlisten) => {
			if (stopped) unlisten();
			else stop = unlisten;
		},
		(e) => {
			if (!stopped) onFailure(e);
		}
	);
	return () => {
		stopped = true;
		stop?.();
		stop = null;
	};
}

// ---------------------------------------------------------------- visualizer drawing

export type VisualizerMode = 'bars' | 'oscilloscope';

export interface VisualizerColors {
	top: string;
	bottom: string;
	/** The theme's single drawing colour, or null for the level colours. */
	ink: string | null;
}

export const DEFAULT_VIZ_COLORS: VisualizerColors = {
	top: 'rgba(10, 14, 20, 1)',
	bottom: 'rgba(4, 6, 10, 1)',
	ink: null
};

/** What the drawing needs of a canvas context. */
export type DrawingContext = Pick<
	CanvasRenderingContext2D,
	| 'fillStyle'
	| 'strokeStyle'
	| 'lineWidth'
	| 'font'
	| 'textAlign'
	| 'textBaseline'
	| 'createLinearGradient'
	| 'fillRect'
	| 'fillText'
	| 'beginPath'
	| 'moveTo'
	| 'lineTo'
	| 'stroke'
>;

const clamp01 = (v: number) => (v < 0 ? 0 : v > 1 ? 1 : v);

export interface Bar {
	x: number;
	width: number;
	height: number;
}

/** Bar i of n on a canvas w × h, for the value v. */
export function barGeometry(i: number, n: number, w: number, h: number, v: number): Bar {
	const step = w / n;
	const gap = Math.max(1, Math.round(step * 0.12));
	return {
		x: Math.round(step * i) + Math.floor(gap / 2),
		width: Math.max(1, Math.round(step) - gap),
		height: Math.round(clamp01(v) * h * 0.95)
	};
}

/** Quiet bands green, loud ones red and lighter; the theme's ink when it sets one. */
export function barColor(v: number, ink: string | null): string {
	if (ink) return ink;
	const x = clamp01(v);
	return `hsl(${120 - Math.min(120, 120 * x)}, 80%, ${45 + 20 * x}%)`;
}

const CAP_COLOR = 'rgba(255, 255, 255, 0.55)';
const WAITING_COLOR = 'rgba(160, 180, 200, 0.35)';
const SCOPE_COLOR = '#4ae38a';
const CENTRE_COLOR = 'rgba(255, 255, 255, 0.08)';

/** One picture of the visualizer; `waiting` is the (translated) text shown before the first frame. */
export function drawVisualizer(
	ctx: DrawingContext,
	w: number,
	h: number,
	frame: SpectrumFrame | null,
	mode: VisualizerMode,
	colors: VisualizerColors,
	waiting: string
): void {
	const bg = ctx.createLinearGradient(0, 0, 0, h);
	bg.addColorStop(0, colors.top);
	bg.addColorStop(1, colors.bottom);
	ctx.fillStyle = bg;
	ctx.fillRect(0, 0, w, h);

	if (!frame) {
		ctx.fillStyle = WAITING_COLOR;
		ctx.font = `${Math.max(10, Math.round(h * 0.12))}px sans-serif`;
		ctx.textAlign = 'center';
		ctx.textBaseline = 'middle';
		ctx.fillText(waiting, w / 2, h / 2);
		return;
	}

	if (mode === 'bars') {
		const n = frame.bands.length;
		for (let i = 0; i < n; i++) {
			const v = frame.bands[i];
			const bar = barGeometry(i, n, w, h, v);
			const top = h - bar.height;
			ctx.fillStyle = barColor(v, colors.ink);
			if (bar.height > 0) ctx.fillRect(bar.x, top, bar.width, bar.height);
			const capTop = Math.max(0, top - 4);
			const capBottom = top - 2;
			if (capBottom > capTop) {
				ctx.fillStyle = CAP_COLOR;
				ctx.fillRect(bar.x, capTop, bar.width, capBottom - capTop);
			}
		}
		return;
	}

	const samples = frame.wave;
	const n = samples.length;
	if (n < 2) return;
	ctx.strokeStyle = colors.ink ?? SCOPE_COLOR;
	ctx.lineWidth = Math.max(1, Math.round(h / 180));
	ctx.beginPath();
	for (let i = 0; i < n; i++) {
		const x = (i / (n - 1)) * w;
		const y = h / 2 - samples[i] * h * 0.45;
		if (i === 0) ctx.moveTo(x, y);
		else ctx.lineTo(x, y);
	}
	ctx.stroke();
	ctx.strokeStyle = CENTRE_COLOR;
	ctx.lineWidth = 1;
	ctx.beginPath();
	ctx.moveTo(0, h / 2);
	ctx.lineTo(w, h / 2);
	ctx.stroke();
}

// ---------------------------------------------------------------- VU meter

export const VU_BANDS = 5;
const RISE = 0.55;
const FALL = 0.18;
const VISIBLE_STEP = 0.005;

/** The five targets of a frame: each the mean of its group of bands (0 for an empty group). */
export function vuTargets(bands: readonly number[]): number[] {
	const n = bands.length;
	const out: number[] = [];
	for (let k = 0; k < VU_BANDS; k++) {
		const from = Math.floor((k * n) / VU_BANDS);
		const to = Math.floor(((k + 1) * n) / VU_BANDS);
		let sum = 0;
		for (let i = from; i < to; i++) sum += bands[i];
		out.push(to > from ? sum / (to - from) : 0);
	}
	return out;
}

/**
 * One animation frame of the meter: each level moves 55 % of the way up or 18 % of the
 * way down. Null when no level would move by more than 0.005 (nothing to redraw; the
 * levels stay as they are).
 */
export function stepVuLevels(levels: readonly number[], targets: readonly number[]): number[] | null {
	let moved = false;
	const next = levels.map((level, k) => {
		const target = targets[k] ?? 0;
		const step = (target - level) * (target > level ? RISE : FALL);
		if (Math.abs(step) > VISIBLE_STEP) moved = true;
		return level + step;
	});
	return moved ? next : null;
}

/** A bar's drawn height in percent: the level, at least 8. */
export const vuBarPercent = (level: number) => Math.max(8, 100 * level);

export interface FrameClock {
	request(run: () => void): number;
	cancel(id: number): void;
}
const animationFrames: FrameClock = {
	request: (run) => requestAnimationFrame(run),
	cancel: (id) => cancelAnimationFrame(id)
};

export interface VuMeter {
	/** Takes a spectrum frame's bands as the new targets. */
	feed(bands: readonly number[]): void;
	/** Whether the meter is on screen (playing, and switched on). */
	setShown(shown: boolean): void;
	stop(): void;
}

/**
 * The meter's levels over time: while it is shown they move towards the latest targets once
 * per animation frame, and `draw` hears each new set. Hidden they rest at 0, so that it starts
 * from silence when shown again; with less motion asked of the system they rest at 0 too, the
 * bars standing still, and move again as soon as the setting is turned off.
 */
export function createVuMeter(draw: (levels: number[]) => void, clock: FrameClock = animationFrames): VuMeter {
	const zero = () => new Array<number>(VU_BANDS).fill(0);
	let levels = zero();
	let targets = zero();
	let shown = false;
	let still = false;
	let looping = false;
	let raf = 0;

	function step(): void {
		raf = clock.request(step);
		const next = stepVuLevels(levels, targets);
		if (next) draw((levels = next));
	}
	function update(): void {
		const on = shown && !still;
		if (on === looping) return;
		looping = on;
		if (on) raf = clock.request(step);
		else {
			clock.cancel(raf);
			if (levels.some((l) => l !== 0)) draw((levels = zero()));
		}
	}
	const stopMotion = reducedMotion.subscribe((reduce) => {
		still = reduce;
		update();
	});
	return {
		feed: (bands) => void (targets = vuTargets(bands)),
		setShown(on) {
			shown = on;
			update();
		},
		stop() {
			stopMotion();
			if (looping) clock.cancel(raf);
			looping = false;
		}
	};
}
