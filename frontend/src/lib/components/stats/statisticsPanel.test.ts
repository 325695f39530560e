// The desktop statistics panel's lists, rendered on the server side over a model with figures.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from 'svelte/server';
import { readable } from 'svelte/store';
import { lang } from '$lib/shared/i18n';
import { installFakeBridge, type FakeBridge } from '$lib/shared/testing/fakeBridge';

const shown = vi.hoisted(() => ({ skipped: [] as { path: string; title: string; artist: string; skip_count: number }[], weekdays: [0, 0, 0, 0, 0, 0, 0] }));
vi.mock('$lib/stats/statistics', async (actual) => {
	const real = await actual<typeof import('$lib/stats/statistics')>();
	return {
		...real,
		createStatistics: () => ({
			...real.createStatistics(),
			state: readable({ ...real.initialStatistics(), skipped: shown.skipped, weekdays: shown.weekdays }),
			start: () => {},
			destroy: () => {}
		})
	};
});
const { default: StatisticsPanel } = await import('./StatisticsPanel.svelte');

let bridge: FakeBridge;
beforeEach(() => (bridge = installFakeBridge()));
afterEach(() => {
	bridge.uninstall();
	lang.set('de');
});

describe('most skipped', () => {
	// The phone groups the thousands of a skip count; the desktop writes the same figure.
	it.each([
		['de', '12.345×'],
		['en', '12,345×']
	] as const)('groups a large skip count in %s', (language, count) => {
		lang.set(language);
		shown.skipped = [{ path: '/m/a.flac', title: 'Loop', artist: 'Band', skip_count: 12345 }];
		const html = render(StatisticsPanel, { props: {} }).body;
		const list = html.slice(html.indexOf(language === 'de' ? 'Meist übersprungen' : 'Most skipped'));
		expect(list.slice(0, list.indexOf('</ul>'))).toMatch(new RegExp(`<span class="n[^"]*">${count.replace('.', '\\.')}</span>`));
	});

	it('marks a title or artist of only blanks or invisible marks with a dash, as a missing one', () => {
		shown.skipped = [{ path: '/m/a.flac', title: '\u200b\u200d', artist: ' \ufeff', skip_count: 3 }];
		const html = render(StatisticsPanel, { props: {} }).body.replace(/<!--[^>]*-->/g, '');
		const list = html.slice(html.indexOf('Meist übersprungen'));
		expect(list.slice(0, list.indexOf('</ul>'))).toMatch(/<li[^>]*><b[^>]*>—<\/b> · — <span/);
	});
});

// A German user in a browser set to English (or the other way round): the chart's tooltip and
// the text beside its canvas wrote the figures as the browser does, not as the chosen language.
describe('chart figures', () => {
	it.each([
		['de', 'de-DE', 'Mo: 12.345'],
		['en', 'en-US', 'Mon: 12,345']
	] as const)('are written in %s', async (language, locale, readOut) => {
		const { chartConfig } = await import('$lib/stats/statsCharts');
		const colours = { bar: '#f00', text: '#0f0', grid: '#00f', font: 'sans-serif' };
		expect(chartConfig('column', ['Mo'], [12345], colours, true, 1, 1, language).options?.locale).toBe(locale);
		lang.set(language);
		shown.weekdays = [12345, 0, 0, 0, 0, 0, 0];
		const html = render(StatisticsPanel, { props: {} }).body.replace(/<!--[^>]*-->/g, '');
		expect(html).toContain(`<li>${readOut}</li>`);
	});
});
