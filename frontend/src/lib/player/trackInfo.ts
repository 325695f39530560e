// Texts of the track information card and the arithmetic of the zoomable cover.
import { shownTitle, type TrackMetadata } from '$lib/shared/track';
import { countText, decimalText, type LangId } from '$lib/shared/i18n';

// ---------------------------------------------------------------- track information

/** Two hues from a text (the artist): the same artist always gets the same gradient. */
export function artistGradient(text: string): string {
	let sum = 0;
	for (let i = 0; i < text.length; i++) sum += text.charCodeAt(i);
	const h = sum % 360;
	return `linear-gradient(135deg, hsl(${h} 55% 35%), hsl(${(h + 40) % 360} 60% 18%))`;
}

/** "Mono", "Stereo", else the count and "-ch"; null when unknown. */
export function channelsText(channels: number | null | undefined): string | null {
	if (!channels || channels <= 0) return null;
	if (channels === 1) return 'Mono';
	if (channels === 2) return 'Stereo';
	return `${channels}-ch`;
}

/** Below 1024 bytes in B, below 1 MiB in KiB ("KB"), else in MiB ("MB"), one decimal, written the language's way. */
export function fileSizeText(bytes: number | null | undefined, language?: LangId): string | null {
	if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return null;
	if (bytes < 1024) return `${countText(bytes, language)} B`;
	if (bytes < 1024 * 1024) return `${decimalText(bytes / 1024, 1, language)} KB`;
	return `${decimalText(bytes / (1024 * 1024), 1, language)} MB`;
}

/** "44,1 kHz" in German, "44.1 kHz" in English; null when unknown. */
export function sampleRateText(hertz: number | null | undefined, language?: LangId): string | null {
	return typeof hertz === 'number' && Number.isFinite(hertz) && hertz > 0 ? `${decimalText(hertz / 1000, 1, language)} kHz` : null;
}

/** "★★★☆☆". */
export const ratingStars = (rating: number) => {
	const n = Math.max(0, Math.min(5, Math.round(rating || 0)));
	return '★'.repeat(n) + '☆'.repeat(5 - n);
};

/** The title, else the last segment of the path. */
export const infoTitle = (track: Pick<TrackMetadata, 'title' | 'path'>) => shownTitle(track, 'file');

/** Two-digit minutes and seconds. */
export function durationText(seconds: number | null | undefined): string | null {
	if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return null;
	const s = Math.floor(seconds);
	return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}

// ---------------------------------------------------------------- cover zoom

export interface Size {
	width: number;
	height: number;
}
export interface Pan {
	x: number;
	y: number;
}

export const ZOOM_STEP = 1.5;
export const WHEEL_ZOOM_RATE = 0.002;

/** The room the cover may take in a window of this size. */
export const zoomBox = (windowWidth: number, windowHeight: number): Size => ({
	width: Math.max(0, 0.9 * windowWidth - 4),
	height: Math.max(0, 0.8 * windowHeight - 44)
});

/** The natural size scaled down (never up) to fit the box. */
export function baseSize(natural: Size, box: Size): Size {
	if (natural.width <= 0 || natural.height <= 0) return { width: 0, height: 0 };
	const f = Math.min(1, box.width / natural.width, box.height / natural.height);
	return { width: natural.width * f, height: natural.height * f };
}

/** How far the base size could grow before touching the box. */
export function fitFactor(base: Size, box: Size): number {
	if (base.width <= 0 || base.height <= 0) return 1;
	return Math.min(box.width / base.width, box.height / base.height);
}

export const maxZoom = (base: Size, box: Size) => Math.max(8, 4 * fitFactor(base, box));

/**
 * A zoom with its pan: the zoom held within 1..maximum, the pan scaled along with it and
 * each axis kept so the image never leaves a gap at the frame's edge.
 */
export function applyZoom(base: Size, box: Size, oldZoom: number, z: number, pan: Pan): { zoom: number; pan: Pan } {
	const zoom = Math.min(maxZoom(base, box), Math.max(1, z));
	const scale = oldZoom > 0 ? zoom / oldZoom : 1;
	const limit = (b: number, bx: number) => Math.max(0, (b * zoom - bx) / 2);
	const clampAxis = (v: number, lim: number) => (lim === 0 ? 0 : Math.min(lim, Math.max(-lim, v)));
	return {
		zoom,
		pan: {
			x: clampAxis(pan.x * scale, limit(base.width, box.width)),
			y: clampAxis(pan.y * scale, limit(base.height, box.height))
		}
	};
}

/** A double-click: back to 1 when zoomed in, else to the fit factor (above 1.05) or 2. */
export function doubleClickZoom(zoom: number, base: Size, box: Size): number {
	if (zoom > 1) return 1;
	const fit = fitFactor(base, box);
	return fit > 1.05 ? fit : 2;
}

export const wheelZoom = (zoom: number, deltaY: number) => zoom * Math.exp(-WHEEL_ZOOM_RATE * deltaY);
