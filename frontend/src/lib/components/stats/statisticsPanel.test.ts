// The desktop statistics panel's lists, rendered on the server side over a model with figures.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from 'svelte/server';
import { readable } from 'svelte/store';
import { lang } from '$lib/shared/i18n';
import { installFakeBridge, type FakeBridge } from '$lib/shared/testing/fakeBridge';

const shown = vi.hoisted(() => ({ skipped: [] as { path: string; title: string; artist: string; skip_count: number }[] }));
vi.mock('$lib/stats/statistics', async (actual) => {
	const real = await actual<typeof import('$lib/stats/statistics')>();
	return {
		...real,
		createStatistics: () => ({
			...real.createStatistics(),
			state: readable({ ...real.initialStatistics(), skipped: shown.skipped }),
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
