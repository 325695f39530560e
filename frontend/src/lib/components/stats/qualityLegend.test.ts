// The phone's quality legend: each class's share of all plays in whole percent.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { render } from 'svelte/server';
import { readable } from 'svelte/store';
import { initialStatistics, type StatisticsModel } from '$lib/stats/statistics';
import { lang } from '$lib/shared/i18n';
import { installFakeBridge, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import StatisticsMobile from './StatisticsMobile.svelte';

let bridge: FakeBridge;
beforeEach(() => (bridge = installFakeBridge()));
afterEach(() => bridge.uninstall());

const legendOf = (quality: { bitrate_range: string; play_count: number }[], cell: string) => {
	const state = readable({ ...initialStatistics(), quality });
	const html = render(StatisticsMobile, { props: { model: { state } as unknown as StatisticsModel } }).body;
	const list = html.slice(html.indexOf('class="legend'));
	const re = new RegExp(`<span class="${cell}(?: [^"]*)?">([^<]*)</span>`, 'g');
	return [...list.slice(0, list.indexOf('</ul>')).matchAll(re)].map((m) => m[1]);
};
const legend = (quality: { bitrate_range: string; play_count: number }[]) => legendOf(quality, 'n');

describe('quality legend', () => {
	it.each([
		// a part never reads as all, nor one heard as none
		['999 of 1,000 and 1 of 1,000', [999, 1], ['99%', '1%']],
		['the rest of three classes', [995, 3, 2], ['99%', '1%', '1%']],
		['halves and a whole', [1, 1], ['50%', '50%']],
		['one class alone', [7], ['100%']],
		['a third', [2, 1], ['67%', '33%']]
	])('%s', (_, plays, shown) => {
		const classes = ['Lossless (>320 kbps)', 'High (257-320 kbps)', 'Low (≤128 kbps)'];
		expect(legend(plays.map((play_count, i) => ({ bitrate_range: classes[i], play_count })))).toEqual(shown);
	});

	// A store that could not be read is no history without plays.
	it.each([
		['a failed read says so', { quality: 'lock poisoned' }, 'Laden fehlgeschlagen: lock poisoned'],
		['no plays say there is nothing', {}, 'Keine Daten.']
	])('%s in place of the bar', (_, failures, line) => {
		const state = readable({ ...initialStatistics(), failures });
		const html = render(StatisticsMobile, { props: { model: { state } as unknown as StatisticsModel } }).body;
		const section = html.slice(html.indexOf('Qualität (Bitrate)'));
		expect(section.slice(0, section.indexOf('</section>'))).toContain(line);
	});

	// the desktop panel writes the class word in the interface's language, and so does the phone
	it.each([
		['de', ['Verlustfrei (>320 kbps)', 'Niedrig (≤128 kbps)', 'Other']],
		['en', ['Lossless (>320 kbps)', 'Low (≤128 kbps)', 'Other']]
	] as const)('names each class in %s', (language, want) => {
		lang.set(language);
		try {
			const rows = ['Low (≤128 kbps)', 'Lossless (>320 kbps)', 'Other'].map((bitrate_range) => ({ bitrate_range, play_count: 1 }));
			expect(legendOf(rows, 'label')).toEqual(want);
		} finally {
			lang.set('de');
		}
	});
});
