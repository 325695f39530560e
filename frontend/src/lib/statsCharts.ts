// The statistics charts: columns and horizontal bars drawn by Chart.js in the theme's
// colours. Only the parts the two chart kinds use are registered, so the bundle stays small.
import { BarController, BarElement, CategoryScale, Chart, LinearScale, Tooltip, type ChartConfiguration } from 'chart.js';
import { scaleOf } from './statistics';

Chart.register(BarController, BarElement, CategoryScale, LinearScale, Tooltip);

export type ChartKind = 'column' | 'bar';

export interface ChartColours {
	bar: string;
	text: string;
	grid: string;
}

/** The theme's colours as the element sees them (the theme sets them on the root). */
export function themeColours(el: Element): ChartColours {
	const css = getComputedStyle(el);
	const v = (name: string, fallback: string) => css.getPropertyValue(name).trim() || fallback;
	return { bar: v('--accent', '#4fa3ff'), text: v('--ink-dim', '#9aa4b2'), grid: v('--line-soft', 'rgba(255,255,255,0.08)') };
}

/**
 * The chart's configuration: each list scaled to its own largest value (at least 1), so
 * an empty list draws empty bars rather than a scale of its own choosing.
 */
export function chartConfig(kind: ChartKind, labels: readonly string[], values: readonly number[], colours: ChartColours, showAxis: boolean): ChartConfiguration<'bar'> {
	const horizontal = kind === 'bar';
	const value = { display: false, min: 0, max: scaleOf(values), grid: { display: false } };
	const category = { display: showAxis, grid: { display: false }, ticks: { color: colours.text, autoSkip: false, font: { size: 10 } }, border: { display: false } };
	return {
		type: 'bar',
		data: { labels: [...labels], datasets: [{ data: [...values], backgroundColor: colours.bar, borderRadius: 2, maxBarThickness: horizontal ? 12 : 18 }] },
		options: {
			indexAxis: horizontal ? 'y' : 'x',
			animation: false,
			responsive: true,
			maintainAspectRatio: false,
			plugins: { legend: { display: false }, tooltip: { enabled: true } },
			scales: horizontal ? { x: value, y: category } : { x: category, y: value }
		}
	};
}

export { Chart };
