// The statistics charts: columns and horizontal bars drawn by Chart.js in the theme's
// colours. Only the parts the two chart kinds use are registered, so the bundle stays small.
import { BarController, BarElement, CategoryScale, Chart, LinearScale, Tooltip, type ChartConfiguration } from 'chart.js';
import { get } from 'svelte/store';
import { lang, numberLocale, type LangId } from '../shared/i18n';
import { scaleOf } from './statistics';

Chart.register(BarController, BarElement, CategoryScale, LinearScale, Tooltip);

export type ChartKind = 'column' | 'bar';

export interface ChartColours {
	bar: string;
	text: string;
	grid: string;
	/** The labels' font family: the page's own, never the chart library's system default. */
	font: string;
}

/** The theme's colours as the element sees them (the theme sets them on the root). */
export function themeColours(el: Element): ChartColours {
	const css = getComputedStyle(el);
	const v = (name: string, fallback: string) => css.getPropertyValue(name).trim() || fallback;
	return { bar: v('--accent', '#4fa3ff'), text: v('--ink-dim', '#9aa4b2'), grid: v('--line-soft', 'rgba(255,255,255,0.08)'), font: v('--font-ui', 'sans-serif') };
}

// Reading a computed style makes the browser work out the styles of the changed page first;
// a panel's charts each reading the colours made it do so once per chart. The colours
// follow the root's theme mark, so they are read once per document and mark.
const readColours = new WeakMap<Document, { theme: string | null; colours: ChartColours }>();

/** The colours of the theme the root of the canvas's document is marked with. */
export function chartColours(canvas: Element): ChartColours {
	const doc = canvas.ownerDocument;
	const theme = doc.documentElement.getAttribute('data-theme');
	const known = readColours.get(doc);
	if (known && known.theme === theme) return known.colours;
	const colours = themeColours(doc.documentElement);
	readColours.set(doc, { theme, colours });
	return colours;
}

/**
 * The chart's configuration: each list scaled to its own largest value (at least 1), so
 * an empty list draws empty bars rather than a scale of its own choosing. The chart does
 * not follow its box's size itself: its owner hands it the size (see `StatsChart`), drawn
 * at `pixelRatio` device pixels per pixel.
 */
/** The longest label a bar chart draws beside its bars; the tooltip shows the whole one. */
export const BAR_LABEL_MAX = 36;

// Characters as a reader counts them: a flag, an emoji joined of several, or a letter with
// its combining accent is one, and a cut between its code points shows a stray half of it.
const graphemes = new Intl.Segmenter(undefined, { granularity: 'grapheme' });

/** A label cut at its end to `max` characters (an ellipsis the last), so its start, the rank, stays. */
export function shortLabel(label: string, max = BAR_LABEL_MAX): string {
	const chars = Array.from(graphemes.segment(label), (s) => s.segment);
	return chars.length <= max ? label : `${chars.slice(0, max - 1).join('').trimEnd()}…`;
}

/**
 * `axisEvery` > 1 writes only every so many labels on a column chart's axis, where the
 * columns are too narrow for all of them; the labels themselves stay whole, as the tooltip
 * and the text beside the canvas name each column by them.
 */
export function chartConfig(
	kind: ChartKind,
	labels: readonly string[],
	values: readonly number[],
	colours: ChartColours,
	showAxis: boolean,
	pixelRatio = 1,
	axisEvery = 1,
	language: LangId = get(lang)
): ChartConfiguration<'bar'> {
	const horizontal = kind === 'bar';
	const value = { display: false, min: 0, max: scaleOf(values), grid: { display: false } };
	// A label wider than the room the chart leaves it would be cut at the canvas's left edge,
	// its rank first: beside horizontal bars it is shortened at its end instead.
	const shorten = horizontal
		? { callback: (_v: unknown, index: number) => shortLabel(String(labels[index] ?? '')) }
		: axisEvery > 1
			? { callback: (_v: unknown, index: number) => (index % axisEvery === 0 ? String(labels[index] ?? '') : '') }
			: {};
	const category = { display: showAxis, grid: { display: false }, ticks: { color: colours.text, autoSkip: false, font: { size: 10, family: colours.font }, ...shorten }, border: { display: false } };
	return {
		type: 'bar',
		data: { labels: [...labels], datasets: [{ data: [...values], backgroundColor: colours.bar, borderRadius: 2, maxBarThickness: horizontal ? 12 : 18 }] },
		options: {
			indexAxis: horizontal ? 'y' : 'x',
			// The tooltip writes its figure in this locale; left out, it is the browser's.
			locale: numberLocale(language),
			animation: false,
			responsive: false,
			devicePixelRatio: pixelRatio,
			maintainAspectRatio: false,
			plugins: { legend: { display: false }, tooltip: { enabled: true, titleFont: { family: colours.font }, bodyFont: { family: colours.font } } },
			scales: horizontal ? { x: value, y: category } : { x: category, y: value }
		}
	};
}

export { Chart };

// ---------------------------------------------------------------- sizes and views

/** The context key under which a panel hands its charts its scrolling view. */
export const CHART_VIEW = Symbol('chart view');
/** How far beyond its view a chart is drawn, so it is ready before it scrolls in. */
export const CHART_VIEW_MARGIN_PX = 200;

/** Whether a box lies within `margin` pixels of a view (the window's when there is none). */
export function nearView(box: DOMRectReadOnly, view: DOMRectReadOnly | null, viewportHeight: number, margin = CHART_VIEW_MARGIN_PX): boolean {
	const top = view ? view.top : 0;
	const bottom = view ? view.bottom : viewportHeight;
	return box.bottom >= top - margin && box.top <= bottom + margin;
}

export interface ChartBox {
	/** The scrolling view the box is seen through, if any. */
	view: () => Element | null | undefined;
	/** The box's size in whole pixels and whether it lies near its view. */
	sized: (width: number, height: number, near: boolean) => void;
}

// One observer for every chart box of a document: it reports after the browser's layout,
// and its one callback reads every box's place before any chart draws. A chart measuring
// its box itself, or each chart reading its place after another had drawn, made the
// browser lay the panel out again for every chart.
const boxes = new Map<Element, ChartBox>();
let sizes: ResizeObserver | null = null;

function measured(entries: ResizeObserverEntry[]): void {
	const seen: [ChartBox, number, number, boolean][] = [];
	for (const e of entries) {
		const box = boxes.get(e.target);
		if (!box) continue;
		const view = box.view();
		const near = nearView(e.target.getBoundingClientRect(), view ? view.getBoundingClientRect() : null, window.innerHeight);
		seen.push([box, Math.floor(e.contentRect.width), Math.floor(e.contentRect.height), near]);
	}
	for (const [box, width, height, near] of seen) box.sized(width, height, near);
}

/** Reports a chart box's size (after each layout that changes it); answers the unwatch. */
export function watchChartBox(el: Element, box: ChartBox): () => void {
	sizes ??= new ResizeObserver(measured);
	boxes.set(el, box);
	sizes.observe(el);
	return () => {
		boxes.delete(el);
		sizes?.unobserve(el);
	};
}
