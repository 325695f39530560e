// The phone's quality legend: each class's share of all plays in whole percent.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { render } from 'svelte/server';
import { readable } from 'svelte/store';
import { initialStatistics, type StatisticsModel } from '$lib/stats/statistics';
import { installFakeBridge, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import StatisticsMobile from './StatisticsMobile.svelte';

let bridge: FakeBridge;
beforeEach(() => (bridge = installFakeBridge()));
afterEach(() => bridge.uninstall());

const legend = (quality: { bitrate_range: string; play_count: number }[]) => {
	const state = readable({ ...initialStatistics(), quality });
	const html = render(StatisticsMobile, { props: { model: { state } as unknown as StatisticsModel } }).body;
	const list = html.slice(html.indexOf('class="legend'));
	return [...list.slice(0, list.indexOf('</ul>')).matchAll(/<span class="n(?: [^"]*)?">([^<]*)<\/span>/g)].map((m) => m[1]);
};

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
});
