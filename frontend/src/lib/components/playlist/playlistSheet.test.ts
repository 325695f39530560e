// The playlist on a phone held upright is a sheet that slides off the screen when closed: off
// the screen is not out of reach, so the closed list must leave a screen reader's and the
// focus's reach, and come back with the sheet. Its rows' buttons say which track they are for.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import { meta } from '$lib/shared/testing/tracks';

let bridge: FakeBridge;
beforeEach(() => (bridge = installFakeBridge({ page: false })));
afterEach(() => {
	bridge.uninstall();
	vi.unstubAllGlobals();
});

describe('playlist sheet', () => {
	it.each([
		[false, ['header', 'div', 'footer']],
		[true, []]
	])('shown %s: the parts out of reach are %j', async (shown, inert) => {
		const { render } = await import('svelte/server');
		const { default: PlaylistView } = await import('./PlaylistView.svelte');
		const body = render(PlaylistView, { props: { shown } }).body;
		expect([...body.matchAll(/<(\w+)[^>]*\sinert(?:=""|\s|>)/g)].map((m) => m[1])).toEqual(inert);
	});
});

describe('playlist rows on a phone', () => {
	// Every row has the same grip and "⋮": a reader moving through them hears each one's track.
	it("describes each row's grip and actions button by its track", async () => {
		vi.resetModules();
		vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile' });
		const { playlistStore } = await import('$lib/playlist/playlistStore');
		playlistStore.addTracks([meta('/m/a.mp3', { title: 'Eisblau' }), meta('/m/Nordlicht.flac', { title: null })]);
		const { render } = await import('svelte/server');
		const { describedControls } = await import('$lib/shared/testing/descriptions');
		const { default: PlaylistView } = await import('./PlaylistView.svelte');
		const body = render(PlaylistView, { props: { shown: true } }).body;
		expect(describedControls(body, /<(?:button|span)[^>]*aria-label="(?:Verschieben|Aktionen)"[^>]*>/)).toEqual(
			['Eisblau', 'Nordlicht.flac'].flatMap((t) => [
				['Verschieben', t],
				['Aktionen', t]
			])
		);
	});
});

// Typing in the playlist's filter or choosing a chip changed the heading's count on screen
// only: a screen reader heard nothing of how many tracks stayed.
describe('the playlist narrowed by a search or a filter', () => {
	it.each([
		['the whole list', { filter: 'all', query: '' }, 5, ''],
		['a search', { filter: 'all', query: 'nord' }, 1234, '1.234 Titel gefunden'],
		['a filter', { filter: 'favorites', query: '' }, 1, '1 Titel gefunden'],
		['nothing left', { filter: 'all', query: 'xyz' }, 0, 'Kein Treffer']
	] as const)('tells a screen reader what %s shows', async (_, q, shown, said) => {
		const { narrowedSaid } = await import('$lib/playlist/playlistView');
		expect(narrowedSaid(q, shown)).toBe(said);
	});

	it('tells it in a status region that is there before the first search', async () => {
		const { render } = await import('svelte/server');
		const { default: PlaylistView } = await import('./PlaylistView.svelte');
		const body = render(PlaylistView, { props: { shown: true } }).body.replace(/<!--[^>]*-->/g, '');
		expect(body).toMatch(/<p class="narrowed-said read-out[^"]*" role="status"><\/p>\s*<label class="search/);
	});
});
