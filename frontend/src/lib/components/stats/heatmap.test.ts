// The weekday-by-hour grids as a screen reader meets them: a table whose every cell says
// its hour and its plays, beside the weekday of its row.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from 'svelte/server';
import { readable } from 'svelte/store';
import { heatmapLevels, initialStatistics, type StatisticsModel } from '$lib/stats/statistics';
import { installFakeBridge, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import { lang } from '$lib/shared/i18n';
import ListeningHeatmap from './ListeningHeatmap.svelte';
import StatisticsMobile from './StatisticsMobile.svelte';

let bridge: FakeBridge;
beforeEach(() => (bridge = installFakeBridge()));
afterEach(() => bridge.uninstall());

const counts = Array.from({ length: 7 }, (_, d) => Array.from({ length: 24 }, (_, h) => (d === 2 && h === 7 ? 3 : d === 6 && h === 23 ? 1 : 0)));

describe('listening heatmap', () => {
	it.each([
		['desktop', () => render(ListeningHeatmap, { props: { levels: heatmapLevels(counts), counts } }).body],
		[
			'phone',
			() => {
				const state = readable({ ...initialStatistics(), heatmap: heatmapLevels(counts), heatmapCounts: counts });
				return render(StatisticsMobile, { props: { model: { state } as unknown as StatisticsModel } }).body;
			}
		]
	])('names each cell by its hour and plays on the %s', (_, body) => {
		const html = body();
		expect(html).not.toContain('role="grid"');
		expect(html).toContain('role="table"');
		const cells = [...html.matchAll(/<span[^>]*class="heat-cell[^"]*"[^>]*data-weekday="(\d)" data-hour="(\d+)"[^>]*>/g)];
		expect(cells).toHaveLength(168);
		const named = (d: number, h: number) => cells.find((c) => c[1] === String(d) && c[2] === String(h))?.[0] ?? '';
		expect(named(2, 7)).toContain('role="cell"');
		expect(named(2, 7)).toContain('aria-label="07:00: 3 Plays"');
		expect(named(6, 23)).toContain('aria-label="23:00: 1 Play"');
		expect(named(0, 0)).toContain('aria-label="00:00: 0 Plays"');
	});

	// A long history's busiest hour holds thousands of plays, written as the cards above write
	// their totals.
	it.each([
		['de', 'aria-label="07:00: 1.234 Plays"', 'title="1.234"'],
		['en', 'aria-label="07:00: 1,234 plays"', 'title="1,234"']
	] as const)('groups a cell\'s plays in %s on the desktop and the phone', (language, label, title) => {
		const many = counts.map((row, d) => row.map((n, h) => (d === 2 && h === 7 ? 1234 : n)));
		lang.set(language);
		try {
			const desktop = render(ListeningHeatmap, { props: { levels: heatmapLevels(many), counts: many } }).body;
			const state = readable({ ...initialStatistics(), heatmap: heatmapLevels(many), heatmapCounts: many });
			const phone = render(StatisticsMobile, { props: { model: { state } as unknown as StatisticsModel } }).body;
			for (const html of [desktop, phone]) {
				const cell = html.match(/<span[^>]*data-weekday="2" data-hour="7"[^>]*>/)?.[0] ?? '';
				expect(cell).toContain(label);
			}
			expect(desktop.match(/<span[^>]*data-weekday="2" data-hour="7"[^>]*>/)?.[0]).toContain(title);
		} finally {
			lang.set('de');
		}
	});

	it('names the hour columns of the desktop grid though most show a dot', () => {
		const html = render(ListeningHeatmap, { props: { levels: heatmapLevels(counts), counts } }).body;
		const heads = [...html.matchAll(/<span[^>]*role="columnheader"[^>]*>/g)].map((m) => m[0]);
		expect(heads).toHaveLength(24);
		expect(heads[7]).toContain('aria-label="07:00"');
	});
});

describe('plays by hour', () => {
	it('tells each hour\'s plays beside the chart, not only those of every sixth hour', async () => {
		// Loaded after the bridge with the runtime it renders in, as the panel's stores need.
		vi.resetModules();
		const { render: renderPanel } = await import('svelte/server');
		const { default: StatisticsPanel } = await import('./StatisticsPanel.svelte');
		const html = renderPanel(StatisticsPanel, { props: {} }).body;
		const chart = html.slice(html.indexOf('aria-label="Plays nach Stunde"'));
		const items = [...chart.slice(0, chart.indexOf('</ul>')).matchAll(/<li>([^<]*)<\/li>/g)].map((m) => m[1]);
		expect(items).toEqual(Array.from({ length: 24 }, (_, h) => `${h}: 0`));
	});
});
