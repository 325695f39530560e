import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import type { MovedScan } from './movedFiles';

let bridge: FakeBridge;
beforeEach(() => {
	bridge = installFakeBridge();
});
afterEach(() => bridge.uninstall());

const scan: MovedScan = {
	found: [
		{ old_path: '/m/a.mp3', new_path: '/n/x/y/a.mp3', method: 'hash', rating: 5, artist: 'A', title: 'T' },
		{ old_path: '/m/b.mp3', new_path: '/n/b.mp3', method: 'tags', rating: 0, title: 'Only' },
		{ old_path: 'C:\\m\\c.mp3', new_path: '/n/c.mp3', method: 'hash', rating: 3 },
		// found by its sound under another name: as sure as the hash
		{ old_path: '/m/track01.mp3', new_path: '/n/Artist - D.mp3', method: 'fingerprint', rating: 4 }
	],
	missing: []
};

describe('moved files', () => {
	it('ticks sure matches only and relinks the ticked ones in list order', async () => {
		const m = await import('./movedFiles');
		const selected = m.initialSelection(scan);
		expect([...selected]).toEqual(['/m/a.mp3', 'C:\\m\\c.mp3', '/m/track01.mp3']);
		selected.add('/m/b.mp3');
		expect(m.selectedPairs(scan, selected).map((p) => p.old_path)).toEqual(['/m/a.mp3', '/m/b.mp3', 'C:\\m\\c.mp3', '/m/track01.mp3']);
		expect(m.selectedPairs(scan, new Set())).toEqual([]);
	});

	it.each([
		[{ artist: 'A', title: 'T', path: '/x/y.mp3' }, 'A — T'],
		[{ artist: 'A', title: null, path: '/x/y.mp3' }, 'y.mp3'],
		[{ title: 'T', old_path: '/x/y.mp3' }, 'T'],
		[{ old_path: 'C:\\Musik\\z.flac' }, 'z.flac'],
		// tags of only blanks or invisible marks name nothing
		[{ artist: ' A ', title: ' T ', path: '/x/y.mp3' }, 'A — T'],
		[{ artist: 'A', title: ' \u200b', path: '/x/y.mp3' }, 'y.mp3'],
		[{ artist: '\ufeff', title: 'T', path: '/x/y.mp3' }, 'T'],
		[{ artist: null, title: '  ', path: '/x/y.mp3' }, 'y.mp3']
	])('names %o as %s', async (entry, name) => {
		expect((await import('./movedFiles')).entryName(entry)).toBe(name);
	});

	it('shortens paths to their last three segments', async () => {
		const { shortPath } = await import('./movedFiles');
		expect(shortPath('/home/u/Musik/Artist/Album/01.flac')).toBe('Artist/Album/01.flac');
		expect(shortPath('C:\\a\\b.mp3')).toBe('C:/a/b.mp3');
	});

	it('relinks in the back end and then in the playlist; nothing for no pairs; failures propagate', async () => {
		const m = await import('./movedFiles');
		const renamed: string[][] = [];
		const playlist = { renamePaths: (pairs: readonly { from: string; to: string }[]) => void renamed.push(...pairs.map((p) => [p.from, p.to])) };
		bridge.on('relink_moved_tracks', () => 2);
		expect(await m.relinkMoved([], playlist)).toBe(0);
		expect(bridge.callsOf('relink_moved_tracks')).toHaveLength(0);
		const pairs = [{ old_path: '/a', new_path: '/b' }, { old_path: '/c', new_path: '/d' }];
		expect(await m.relinkMoved(pairs, playlist)).toBe(2);
		expect(bridge.callsOf('relink_moved_tracks')).toEqual([{ pairs }]);
		expect(renamed).toEqual([['/a', '/b'], ['/c', '/d']]);
		// the plays and ratings moved: the statistics views read again, and only then
		const { statsEpoch } = await import('$lib/shared/ipc');
		const { get } = await import('svelte/store');
		const epoch = get(statsEpoch);
		bridge.on('relink_moved_tracks', () => 0);
		await m.relinkMoved(pairs, playlist);
		expect(get(statsEpoch)).toBe(epoch);
		bridge.on('relink_moved_tracks', () => 1);
		await m.relinkMoved(pairs, playlist);
		expect(get(statsEpoch)).toBe(epoch + 1);
		renamed.length = 0;
		bridge.on('relink_moved_tracks', () => {
			throw 'Failed to relink: locked';
		});
		renamed.length = 0;
		await expect(m.relinkMoved(pairs, playlist)).rejects.toThrow('locked');
		expect(renamed).toEqual([]);
	});

	// The tool may sit in a detached settings or database window, whose playlist copy is
	// not the one that plays or is saved: the other windows must rename too, without a notice.
	it('a relink the user made in a detached window renames in the main window too', async () => {
		const m = await import('./movedFiles');
		const { startDetachedWindowDuties, startMainWindowDuties } = await import('../frame/panelWindows');
		const { createPlaylistStore } = await import('../playlist/playlistStore');
		const { meta } = await import('../shared/testing/tracks');
		const { writable } = await import('svelte/store');
		const { toasts } = await import('../shared/toast');
		const state = writable({ isPlaying: false, isPaused: false, currentTrack: null, position: 0, duration: 0, volume: 1 });
		const player = { subscribe: state.subscribe, getState: () => ({ isPlaying: false, currentTrack: null }) } as never;
		const panel = { setPanelPlaybackRouter: () => {}, followPlayState: () => {}, setCurrentTrack: () => {} } as never;
		const mainList = createPlaylistStore();
		const settingsList = createPlaylistStore();
		for (const l of [mainList, settingsList]) {
			l.setPersistence(false);
			l.addTracks([meta('/a'), meta('/c')]);
		}
		const stops = [
			await startMainWindowDuties({ player, playlist: mainList, transport: {} as never }),
			await startDetachedWindowDuties({ player: panel, playlist: settingsList })
		];
		bridge.on('relink_moved_tracks', () => 1);
		const pairs = [{ old_path: '/a', new_path: '/b', method: 'name' }];
		expect(await m.relinkMoved(pairs, settingsList)).toBe(1);
		await settle();
		expect(mainList.getState().tracks.map((t) => t.path)).toEqual(['/b', '/c']);
		expect(get(toasts)).toHaveLength(0);
		stops.forEach((stop) => stop());
	});

	it('follows the back end relinks: renames, and a notice only when something was relinked', async () => {
		const m = await import('./movedFiles');
		const { toasts } = await import('../shared/toast');
		const { playlistStore } = await import('../playlist/playlistStore');
		const { meta } = await import('$lib/shared/testing/tracks');
		playlistStore.addTracks([meta('/old/a.mp3'), meta('/old/b.mp3')]);
		const { statsEpoch } = await import('$lib/shared/ipc');
		const stop = await m.startRelinkListener();
		const epoch = get(statsEpoch);
		bridge.fire('tracks_relinked', { pairs: null, count: 0 });
		await settle();
		expect(get(toasts)).toHaveLength(0);
		expect(get(statsEpoch)).toBe(epoch);
		bridge.fire('tracks_relinked', { pairs: [{ old_path: '/old/a.mp3', new_path: '/new/a.mp3' }], count: 1 });
		await settle();
		expect(get(playlistStore.tracks).map((t) => t.path)).toEqual(['/new/a.mp3', '/old/b.mp3']);
		expect(get(toasts).map((t) => t.message)).toEqual(['1 verschobene Datei wiedergefunden — Bewertungen und Wiedergaben übernommen.']);
		// The plays and ratings sit under the new paths now: the statistics views read again.
		expect(get(statsEpoch)).toBe(epoch + 1);
		bridge.fire('tracks_relinked', { pairs: [], count: 3 });
		await settle();
		expect(get(toasts).at(-1)?.message).toBe('3 verschobene Dateien wiedergefunden — Bewertungen und Wiedergaben übernommen.');
		stop();
	});
});

// After a relink the tool searches again; when that search failed, the old list stayed with
// the relinked entries still ticked, and a second click sent them once more.
describe('the moved-files tool after a relink', () => {
	it('no longer offers what it relinked, also when the search that follows fails', async () => {
		const { MovedTracksState } = await import('./movedTracks.svelte');
		const { toasts } = await import('../shared/toast');
		const moved = new MovedTracksState();
		bridge.on('find_moved_tracks', () => scan);
		await moved.search();
		bridge.on('relink_moved_tracks', ({ pairs }) => (pairs as unknown[]).length);
		bridge.on('find_moved_tracks', () => {
			throw 'database is locked';
		});
		await moved.apply();
		expect(bridge.callsOf('relink_moved_tracks')).toHaveLength(1);
		expect(get(toasts).map((t) => t.message)).toEqual(['3 Titel neu verknüpft — Bewertungen und Wiedergaben übernommen.']);
		expect(moved.error).toBe('database is locked');
		// the guess left unticked stays on offer, unticked
		expect(moved.result?.found.map((m) => m.old_path)).toEqual(['/m/b.mp3']);
		expect([...moved.selected]).toEqual([]);
		expect(moved.busy).toBe(false);
		moved.toggle('/m/b.mp3');
		await moved.apply();
		expect(bridge.callsOf('relink_moved_tracks').at(-1)).toEqual({ pairs: [{ old_path: '/m/b.mp3', new_path: '/n/b.mp3' }] });
		expect(moved.result?.found).toEqual([]);
	});

	// The back end leaves a pair it cannot move out of its count and fails no call: a relink
	// of which nothing worked was told as "0 Titel neu verknüpft" among the successes.
	it.each([
		[0, [], ['3 Titel konnten nicht neu verknüpft werden — Bewertungen und Wiedergaben bleiben beim alten Pfad.']],
		[2, ['2 Titel neu verknüpft — Bewertungen und Wiedergaben übernommen.'], ['1 Titel konnte nicht neu verknüpft werden — Bewertungen und Wiedergaben bleiben beim alten Pfad.']]
	])('tells the pairs the back end could not move as a failure (%i of 3 moved)', async (count, successes, failures) => {
		const { MovedTracksState } = await import('./movedTracks.svelte');
		const { toasts } = await import('../shared/toast');
		const moved = new MovedTracksState();
		bridge.on('find_moved_tracks', () => scan);
		await moved.search();
		bridge.on('relink_moved_tracks', () => count);
		await moved.apply();
		const told = (kind: string) => get(toasts).filter((t) => t.kind === kind).map((t) => t.message);
		expect(told('success')).toEqual(successes);
		expect(told('error')).toEqual(failures);
		// what could not move is on offer again after the search that follows
		expect(bridge.callsOf('find_moved_tracks')).toHaveLength(2);
		expect(moved.result?.found).toHaveLength(4);
	});

	it('keeps the list and its ticks when the relink itself fails', async () => {
		const { MovedTracksState } = await import('./movedTracks.svelte');
		const moved = new MovedTracksState();
		bridge.on('find_moved_tracks', () => scan);
		await moved.search();
		bridge.on('relink_moved_tracks', () => {
			throw 'Failed to relink: locked';
		});
		await moved.apply();
		expect(moved.error).toBe('Failed to relink: locked');
		expect(moved.result?.found).toHaveLength(4);
		expect([...moved.selected]).toEqual(['/m/a.mp3', 'C:\\m\\c.mp3', '/m/track01.mp3']);
		expect(bridge.callsOf('find_moved_tracks')).toHaveLength(1);
	});
});

// A whole library converted to another format finds thousands of moved files: every one of
// them was drawn at once.
describe('a long list of moved files', () => {
	it('draws the found list page by page and starts again at a new search', async () => {
		const { render } = await import('svelte/server');
		const { PAGE_START, PAGE_STEP } = await import('../shared/trackList');
		const { MovedTracksState } = await import('./movedTracks.svelte');
		const { default: MovedTracksDialog } = await import('../components/settings/MovedTracksDialog.svelte');
		const found = Array.from({ length: 5000 }, (_, i) => ({ old_path: `/m/${i}.mp3`, new_path: `/n/${i}.flac`, method: 'hash', rating: 0, title: `T${i}` }));
		bridge.on('find_moved_tracks', () => ({ found, missing: [] }));
		const moved = new MovedTracksState();
		await moved.search();
		const drawn = () => {
			const body = render(MovedTracksDialog, { props: { moved } }).body;
			const list = /<ul class="found[^"]*">([\s\S]*?)<\/ul>/.exec(body)?.[1] ?? '';
			return { rows: list.match(/type="checkbox"/g)?.length ?? 0, more: /class="more/.test(list), heading: /<h4[^>]*>([^<]*)<\/h4>/.exec(body)?.[1] };
		};
		expect(drawn()).toEqual({ rows: PAGE_START, more: true, heading: 'Gefunden (5.000)' });
		moved.grow();
		expect(drawn().rows).toBe(PAGE_START + PAGE_STEP);
		while (moved.more) moved.grow();
		expect(drawn()).toEqual({ rows: 5000, more: false, heading: 'Gefunden (5.000)' });
		// every sure match stays ticked, drawn or not
		expect(moved.selected.size).toBe(5000);
		await moved.search();
		expect(drawn().rows).toBe(PAGE_START);
	});
});
