import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { answerPlaylistReads, installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import type { Track } from '$lib/shared/track';
import { meta } from '$lib/shared/testing/tracks';
import { displayList, placeAfterCurrent, playOrderOf, takeSnapshot, type ViewQuery } from './playlistView';

type Module = typeof import('./playlistStore');
let bridge: FakeBridge;
let m: Module;
let ipc: typeof import('../shared/ipc');

const withStats = (t: Track): Track => ({ ...t, stats: { play_count: 0, rating: 0, total_play_time: 0, skip_count: 0, complete_count: 0, seek_forward_count: 0, seek_backward_count: 0 } });
const paths = () => m.playlistStore.getState().tracks.map((t) => t.path);

beforeEach(async () => {
	bridge = installFakeBridge({ page: false });
	answerPlaylistReads(bridge);
	m = await import('./playlistStore');
	ipc = await import('../shared/ipc');
});
afterEach(() => {
	bridge.uninstall();
	vi.useRealTimers();
	vi.restoreAllMocks();
});

function fill(n: number, current = -1) {
	m.playlistStore.addTracks(Array.from({ length: n }, (_, i) => withStats(meta(`/m/${i}.mp3`))));
	if (current >= 0) m.playlistStore.setCurrentIndex(current);
}

describe('path identity', () => {
	it('paths that differ in case, slash direction or composed letters are different tracks', () => {
		const nfc = '/m/Beyoncé.mp3';
		const nfd = nfc.normalize('NFD');
		m.playlistStore.addTracks([meta('/m/a.mp3'), meta('/M/A.mp3'), meta('\\m\\a.mp3'), meta(nfc), meta(nfd), meta('/m/a.mp3'), meta(nfd)]);
		expect(paths()).toEqual(['/m/a.mp3', '/M/A.mp3', '\\m\\a.mp3', nfc, nfd]);
	});

	it('removing or renaming one of two case variants leaves the other alone', () => {
		m.playlistStore.addTracks([withStats(meta('/m/a.mp3')), withStats(meta('/M/A.mp3'))]);
		m.playlistStore.renamePath('/m/a.mp3', '/m/b.mp3');
		expect(paths()).toEqual(['/m/b.mp3', '/M/A.mp3']);
		m.playlistStore.removeTrack(0);
		expect(paths()).toEqual(['/M/A.mp3']);
		// The removed key is free again; the remaining one still refuses a repeat.
		m.playlistStore.addTracks([meta('/m/b.mp3'), meta('/M/A.mp3')]);
		expect(paths()).toEqual(['/M/A.mp3', '/m/b.mp3']);
	});

	// A moved file added again from its new folder, then the old entry relinked to it.
	it.each([
		['/new/a.mp3', 2, '/new/a.mp3', 0],
		['/m/3.mp3', 3, '/m/3.mp3', 2],
		['/old/a.mp3', 0, '/new/a.mp3', 0]
	])('renamed onto a path it holds, the list keeps the file once (current %s)', (playing, cur, nowPlaying, want) => {
		m.playlistStore.addTracks(['/old/a.mp3', '/m/1.mp3', '/new/a.mp3', '/m/3.mp3'].map((p) => withStats(meta(p))));
		m.playlistStore.setCurrentIndex(cur);
		expect(paths()[cur]).toBe(playing);
		m.playlistStore.renamePath('/old/a.mp3', '/new/a.mp3');
		expect(paths()).toEqual(['/new/a.mp3', '/m/1.mp3', '/m/3.mp3']);
		const s = m.playlistStore.getState();
		expect(s.currentIndex).toBe(want);
		expect(s.tracks[s.currentIndex].path).toBe(nowPlaying);
		expect(m.playlistStore.getNextIndex()).toBe(want + 1 < 3 ? want + 1 : -1);
		// The old path is free again, the new one still refuses a repeat.
		m.playlistStore.addTracks([meta('/old/a.mp3'), meta('/new/a.mp3')]);
		expect(paths()).toEqual(['/new/a.mp3', '/m/1.mp3', '/m/3.mp3', '/old/a.mp3']);
	});

	// The statistics of a moved file relinked onto a path that was played or rated itself are
	// merged in the store: the entry went on showing the one row's plays, stars and tags.
	it('a renamed entry shows the figures and tags stored under its new path', async () => {
		const row = (plays: number, stars: number) => [plays, stars, 0, 0, 0, 0, 0];
		const stored: Record<string, number[]> = { '/old/a.mp3': row(5, 2), '/new/a.mp3': row(1, 4), '/old/b.mp3': row(3, 1) };
		const tags: Record<string, string[]> = { '/old/a.mp3': ['alt'], '/new/a.mp3': ['neu'] };
		const pick = <T>(from: Record<string, T>, paths: string[]) => Object.fromEntries(paths.filter((p) => p in from).map((p) => [p, from[p]]));
		bridge.on('get_track_stats_batch', (a) => pick(stored, a.paths as string[]));
		bridge.on('get_track_tags_batch', (a) => pick(tags, a.paths as string[]));
		m.playlistStore.addTracks([meta('/old/a.mp3'), meta('/old/b.mp3'), meta('/new/a.mp3')]);
		await settle();
		// the back end merged /old/a.mp3 into /new/a.mp3 and moved /old/b.mp3 as it stood
		stored['/new/a.mp3'] = row(6, 4);
		stored['/new/b.mp3'] = row(3, 1);
		tags['/new/a.mp3'] = ['alt', 'neu'];
		for (const k of ['/old/a.mp3', '/old/b.mp3']) delete stored[k];
		delete tags['/old/a.mp3'];
		m.playlistStore.renamePaths([{ from: '/old/a.mp3', to: '/new/a.mp3' }, { from: '/old/b.mp3', to: '/new/b.mp3' }]);
		await settle();
		expect(m.playlistStore.getState().tracks.map((t) => [t.path, t.stats?.play_count, t.stats?.rating, t.tags ?? []])).toEqual([
			['/new/a.mp3', 6, 4, ['alt', 'neu']],
			['/new/b.mp3', 3, 1, []]
		]);
	});

	// A moved folder relinked at once: the same list as one rename after the other.
	it.each([
		['a folder moved, one of its files added again from the new place', [['/o/1', '/n/1'], ['/o/2', '/n/2'], ['/gone', '/n/9'], ['/o/3', '/n/3']]],
		['renames that follow each other', [['/o/1', '/n/1'], ['/n/1', '/n/x'], ['/o/2', '/o/1']]]
	])('renamePaths: %s', async (_, pairs) => {
		const start = ['/o/1', '/m/a', '/o/2', '/n/3', '/o/3'];
		const { createPlaylistStore } = await import('./playlistStore');
		const one = createPlaylistStore();
		const all = createPlaylistStore();
		for (const store of [one, all]) {
			store.setPersistence(false);
			store.addTracks(start.map((p) => withStats(meta(p))));
			store.setCurrentIndex(4);
		}
		for (const [from, to] of pairs) one.renamePath(from, to);
		const heard: string[] = [];
		all.followFiles((c) => void heard.push(`${c.renamed?.from}>${c.renamed?.to}`));
		all.renamePaths(pairs.map(([from, to]) => ({ from, to })));
		expect(all.getState().tracks.map((t) => t.path)).toEqual(one.getState().tracks.map((t) => t.path));
		expect(all.getState().currentIndex).toBe(one.getState().currentIndex);
		expect(heard).toEqual(pairs.map(([from, to]) => `${from}>${to}`));
	});

	it('statistics match by exact key first; a case variant only fills a track nothing matched', async () => {
		bridge.on('get_track_stats_batch', () => ({ '/m/a.mp3': [5, 4, 50, 1, 2, 0, 0], '/m/x.mp3': [9, 1, 0, 0, 0, 0, 0] }));
		bridge.on('get_track_tags_batch', () => ({ '/M/A.mp3': ['laut'] }));
		m.playlistStore.addTracks([meta('/m/a.mp3'), meta('/M/A.mp3'), meta('/m/x.mp3')]);
		await settle();
		const [a, A, x] = m.playlistStore.getState().tracks;
		expect(a.stats?.play_count).toBe(5);
		expect(a.stats?.rating).toBe(4);
		expect(A.stats?.play_count).toBe(5); // no exact row: the folded match fills it
		expect(A.tags).toEqual(['laut']);
		expect(a.tags).toEqual(['laut']);
		expect(x.stats?.play_count).toBe(9);
	});

	it('figures already shown leave the list as it is; one changed figure replaces only its track', async () => {
		const row = [5, 4, 50, 1, 2, 0, 0];
		// One track never played: it has no row, and the tracks after it are still matched.
		const answer = (paths: string[], changed?: string) =>
			Object.fromEntries(paths.filter((p) => p !== '/m/300.mp3').map((p) => [p, p === changed ? [6, 4, 50, 1, 2, 0, 0] : row]));
		bridge.on('get_track_stats_batch', (a) => answer(a.paths as string[]));
		m.playlistStore.addTracks(Array.from({ length: 1200 }, (_, i) => meta(`/m/${i}.mp3`)));
		await settle(50);
		const before = m.playlistStore.getState();
		expect(before.tracks.filter((t) => t.stats?.play_count === 5 && t.stats.rating === 4)).toHaveLength(1199);
		expect(before.tracks[300].stats).toBeUndefined();

		await m.playlistStore.hydrate(before.tracks);
		expect(m.playlistStore.getState()).toBe(before);

		bridge.on('get_track_stats_batch', (a) => answer(a.paths as string[], '/m/700.mp3'));
		await m.playlistStore.hydrate(before.tracks);
		const after = m.playlistStore.getState().tracks;
		expect(after[700].stats?.play_count).toBe(6);
		expect(after.filter((t, i) => t !== before.tracks[i])).toHaveLength(1);
	});

	it('a list reordered while the answers travel still gets each track its own figures and tags', async () => {
		const row = (n: number) => [n, 0, 0, 0, 0, 0, 0];
		bridge.on('get_track_stats_batch', (a) => {
			// Moved once the request is out: the answers no longer come in the list's order.
			if ((a.paths as string[]).includes('/m/0.mp3')) m.playlistStore.moveTracksTo([0], 3);
			return { '/m/0.mp3': row(10), '/m/1.mp3': row(11), '/m/3.mp3': row(13) };
		});
		bridge.on('get_track_tags_batch', () => ({ '/m/3.mp3': ['ruhig'], '/m/9.mp3': ['fremd'] }));
		m.playlistStore.addTracks([0, 1, 2, 3].map((i) => meta(`/m/${i}.mp3`)));
		await settle();
		const got = m.playlistStore.getState().tracks.map((t) => [t.path, t.stats?.play_count, t.tags]);
		expect(got).toEqual([
			['/m/1.mp3', 11, undefined],
			['/m/2.mp3', undefined, undefined], // no row: no figures invented
			['/m/0.mp3', 10, undefined],
			['/m/3.mp3', 13, ['ruhig']]
		]);
	});
});

describe('removing and moving', () => {
	it.each([
		[[2], 5, 4],
		[[5], 5, -1],
		[[7], 5, 5],
		[[9, 0, 2], 5, 3],
		[[1, 8], 8, -1],
		[[3, 3, -1, 42, 0], 5, 3]
	])('removeTracks %j with current %i gives %i', (indices, cur, want) => {
		fill(9, cur);
		m.playlistStore.removeTracks(indices);
		expect(m.playlistStore.getState().currentIndex).toBe(want);
		const gone = new Set(indices);
		expect(paths()).toEqual(Array.from({ length: 9 }, (_, i) => i).filter((i) => !gone.has(i)).map((i) => `/m/${i}.mp3`));
	});

	it('moveUp and moveDown keep the current track', () => {
		fill(5, 2);
		m.playlistStore.moveUp([0, 3]);
		expect(paths()).toEqual(['/m/0.mp3', '/m/1.mp3', '/m/2.mp3', '/m/3.mp3', '/m/4.mp3']);
		m.playlistStore.moveUp([2, 3]);
		expect(paths()).toEqual(['/m/0.mp3', '/m/2.mp3', '/m/3.mp3', '/m/1.mp3', '/m/4.mp3']);
		expect(m.playlistStore.getState().currentIndex).toBe(1);
		m.playlistStore.moveDown([4]);
		expect(paths()[4]).toBe('/m/4.mp3');
		m.playlistStore.moveDown([0, 1]);
		expect(paths()).toEqual(['/m/3.mp3', '/m/0.mp3', '/m/2.mp3', '/m/1.mp3', '/m/4.mp3']);
		expect(m.playlistStore.getState().currentIndex).toBe(2);
	});

	it.each([
		[[0, 1], 4, ['/m/2.mp3', '/m/3.mp3', '/m/0.mp3', '/m/1.mp3', '/m/4.mp3'], 0],
		[[3, 4], 0, ['/m/3.mp3', '/m/4.mp3', '/m/0.mp3', '/m/1.mp3', '/m/2.mp3'], 4],
		[[1], 99, ['/m/0.mp3', '/m/2.mp3', '/m/3.mp3', '/m/4.mp3', '/m/1.mp3'], 1]
	])('moveTracksTo %j, %i', (indices, target, want, cur) => {
		fill(5, 2);
		m.playlistStore.moveTracksTo(indices, target);
		expect(paths()).toEqual(want);
		expect(m.playlistStore.getState().currentIndex).toBe(cur);
	});

	// The view's selection holds playlist indices: after a drop it must name the rows that
	// moved, or Delete right after the drop takes out tracks that were never selected.
	it.each([
		[[1, 3], 5, ['/m/1.mp3', '/m/3.mp3']],
		[[4], 0, ['/m/4.mp3']],
		[[0, 1], 4, ['/m/0.mp3', '/m/1.mp3']]
	])('a selection %j dropped at %i stays on the moved tracks', async (selected, target, want) => {
		const { followRows } = await import('./playlistView');
		fill(6, 2);
		const before = m.playlistStore.getState().tracks;
		m.playlistStore.moveTracksTo(selected, target);
		const after = m.playlistStore.getState().tracks;
		expect(followRows(before, after, selected).map((i) => after[i].path)).toEqual(want);
		expect(followRows(before, after, [2]).map((i) => after[i].path)).toEqual(['/m/2.mp3']);
	});

	// Other panels change the list under a selection: the library's or a remote's "play next"
	// inserts above it, a rating replaces a selected track's record, a purge takes one out.
	it('a selection stays on its tracks while the list changes elsewhere', async () => {
		const { followRows } = await import('./playlistView');
		fill(6, 1);
		const selected = [3, 4];
		let before = m.playlistStore.getState().tracks;
		m.playlistStore.putAfterCurrent([withStats(meta('/m/new1.mp3')), withStats(meta('/m/new2.mp3'))]);
		m.playlistStore.updateTrackStats('/m/4.mp3', { rating: 5 });
		let after = m.playlistStore.getState().tracks;
		let now = followRows(before, after, selected);
		expect(now.map((i) => after[i].path)).toEqual(['/m/3.mp3', '/m/4.mp3']);
		before = after;
		m.playlistStore.removeTracks([0]);
		after = m.playlistStore.getState().tracks;
		now = followRows(before, after, now);
		expect(now.map((i) => after[i].path)).toEqual(['/m/3.mp3', '/m/4.mp3']);
	});
});

describe('next and previous', () => {
	it('sequential and play order, with and without repeat all', () => {
		fill(3, 0);
		const s = () => m.playlistStore.getState();
		expect(m.playlistStore.getNextIndex(s())).toBe(1);
		expect(m.playlistStore.getPrevIndex(s())).toBe(0); // stays at the start
		m.playlistStore.setPlayOrder(['/m/2.mp3', '/m/0.mp3', '/m/1.mp3']);
		expect(m.playlistStore.getNextIndex(s())).toBe(1);
		expect(m.playlistStore.getPrevIndex(s())).toBe(2);
		m.playlistStore.setCurrentIndex(1);
		expect(m.playlistStore.getNextIndex(s())).toBe(-1);
		m.playlistStore.cycleRepeat(); // one
		expect(m.playlistStore.getNextIndex(s())).toBe(1);
		m.playlistStore.cycleRepeat(); // all
		expect(m.playlistStore.getNextIndex(s())).toBe(2);
		m.playlistStore.setCurrentIndex(2);
		expect(m.playlistStore.getPrevIndex(s())).toBe(1);
		// A path gone from the playlist falls back to the sequential rule.
		m.playlistStore.setPlayOrder(['/m/2.mp3', '/gone.mp3']);
		expect(m.playlistStore.getNextIndex(s())).toBe(0);
		m.playlistStore.setPlayOrder([]);
		m.playlistStore.setCurrentIndex(0);
		expect(m.playlistStore.getPrevIndex(s())).toBe(2);
		m.playlistStore.clear();
		expect(m.playlistStore.getNextIndex(m.playlistStore.getState())).toBe(-1);
		expect(get(m.playlistEpoch)).toBe(1);
	});

	// The view as the playlist view keeps it: a snapshot taken on sort or filter, tracks put
	// after the current one moved next to it, the visible order handed to the store.
	function sortedView(q: ViewQuery) {
		const st = m.playlistStore;
		let snapshot = takeSnapshot(st.getState().tracks, st.getState().currentIndex, q);
		const show = () => {
			const s = st.getState();
			const rows = displayList(s.tracks, s.currentIndex, q, snapshot);
			st.setPlayOrder(playOrderOf(rows, q));
			return rows.map((r) => r.track.path);
		};
		const stop = st.followEdits((e) => {
			if ('joined' in e && e.joined.next) snapshot = placeAfterCurrent(snapshot, e.joined);
		});
		return { show, stop, next: () => st.getState().tracks[st.getNextIndex()]?.path };
	}

	it('"Als Nächstes" under a sort or a filter plays those tracks next', () => {
		const rated = (path: string, rating: number) => ({ ...withStats(meta(path)), stats: { ...withStats(meta(path)).stats!, rating } });
		m.playlistStore.addTracks([rated('/m/a.mp3', 5), rated('/m/b.mp3', 1), rated('/m/c.mp3', 4), rated('/m/d.mp3', 2), rated('/m/e.mp3', 3)]);
		m.playlistStore.setCurrentIndex(0);
		const v = sortedView({ sortKey: 'rating', dir: 'desc', filter: 'all', query: '', mobile: false });
		expect(v.show()).toEqual(['/m/a.mp3', '/m/c.mp3', '/m/e.mp3', '/m/d.mp3', '/m/b.mp3']);
		expect(v.next()).toBe('/m/c.mp3');

		// From the row menu: the track with one star comes right after the playing one.
		const b = m.playlistStore.getState().tracks[1];
		m.playlistStore.removeTracks([1]);
		m.playlistStore.insertAfterCurrent([b]);
		expect(v.show()).toEqual(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3', '/m/e.mp3', '/m/d.mp3']);
		expect(v.next()).toBe('/m/b.mp3');
		v.stop();

		// From the library while only five stars show: tracks new to the playlist, and one it holds.
		const fav = sortedView({ sortKey: 'i', dir: 'asc', filter: 'favorites', query: '', mobile: false });
		expect(fav.show()).toEqual(['/m/a.mp3']);
		m.playlistStore.putAfterCurrent([withStats(meta('/m/new.mp3')), rated('/m/e.mp3', 3)]);
		expect(fav.show()).toEqual(['/m/a.mp3', '/m/new.mp3', '/m/e.mp3']);
		expect(fav.next()).toBe('/m/new.mp3');
		fav.stop();
	});

	// Without a current track the rules start from the top: taken out while it plays, the
	// track sent Next back to the first track and left Previous with nowhere to go.
	it.each([
		{ name: 'the playing track', remove: [[4]], next: '/m/5.mp3', prev: '/m/3.mp3' },
		{ name: 'it with the track after it', remove: [[4, 5]], next: '/m/6.mp3', prev: '/m/3.mp3' },
		{ name: 'it, then the tracks beside it', remove: [[4], [4], [2, 3]], next: '/m/6.mp3', prev: '/m/1.mp3' },
		{ name: 'the last track', current: 9, remove: [[9]], next: undefined, prev: '/m/8.mp3' },
		{ name: 'the last track, repeat all', current: 9, repeat: true, remove: [[9]], next: '/m/0.mp3', prev: '/m/8.mp3' },
		{ name: 'the first track', current: 0, remove: [[0]], next: '/m/1.mp3', prev: undefined },
		{ name: 'the playing track of a sorted view', order: true, remove: [[4]], next: '/m/3.mp3', prev: '/m/5.mp3' }
	])('Next and Previous after taking out $name go on from its place', ({ current = 4, repeat, order, remove, next, prev }) => {
		fill(10, current);
		if (repeat) while (m.playlistStore.getState().repeat !== 'all') m.playlistStore.cycleRepeat();
		if (order) m.playlistStore.setPlayOrder(paths().reverse());
		const s = () => m.playlistStore.getState();
		for (const indices of remove) m.playlistStore.removeTracks(indices);
		expect(s().currentIndex).toBe(-1);
		expect(s().tracks[m.playlistStore.getNextIndex(s())]?.path).toBe(next);
		expect(s().tracks[m.playlistStore.getPrevIndex(s())]?.path).toBe(prev);
	});

	it('tracks put next, or appended after the last one, while the playing track is out follow its place', () => {
		fill(6, 2);
		const s = () => m.playlistStore.getState();
		const next = () => s().tracks[m.playlistStore.getNextIndex(s())]?.path;
		m.playlistStore.removeTrack(2);
		m.playlistStore.putAfterCurrent([withStats(meta('/n/a.mp3')), withStats(meta('/m/5.mp3'))]);
		expect(paths()).toEqual(['/m/0.mp3', '/m/1.mp3', '/n/a.mp3', '/m/5.mp3', '/m/3.mp3', '/m/4.mp3']);
		expect(next()).toBe('/n/a.mp3');
		// The last one taken out while it played: nothing follows until tracks are appended.
		m.playlistStore.setCurrentIndex(5);
		m.playlistStore.removeTrack(5);
		expect(m.playlistStore.getNextIndex(s())).toBe(-1);
		m.playlistStore.addTracks([withStats(meta('/n/b.mp3'))]);
		expect(next()).toBe('/n/b.mp3');
		// A track marked current again goes by the usual rule.
		m.playlistStore.setCurrentIndex(0);
		expect(next()).toBe('/m/1.mp3');
	});

	it('the playing track taken out in the playlist window: the copy that plays goes on from its place', async () => {
		fill(5, 2);
		bridge.on('load_playlist_state', () =>
			JSON.stringify({ version: 4, tracks: [0, 1, 3, 4].map((i) => ({ path: `/m/${i}.mp3`, duration: 1 })), currentIndex: -1 })
		);
		await m.playlistStore.loadFromStorage();
		const s = m.playlistStore.getState();
		expect(s.tracks[m.playlistStore.getNextIndex(s)]?.path).toBe('/m/3.mp3');
	});

	it('shuffle avoids the recently played and steps back through its history', () => {
		fill(4, 0);
		m.playlistStore.toggleShuffle();
		m.playlistStore.setCurrentIndex(3);
		for (let i = 0; i < 200; i++) expect([1, 2]).toContain(m.playlistStore.getNextIndex(m.playlistStore.getState()));
		m.playlistStore.setCurrentIndex(1);
		expect(m.playlistStore.getPrevIndex(m.playlistStore.getState())).toBe(3);
		expect(m.playlistStore.getPrevIndex(m.playlistStore.getState())).toBe(0);
		const rnd = vi.spyOn(Math, 'random').mockReturnValue(0.99);
		expect(m.playlistStore.getPrevIndex(m.playlistStore.getState())).toBe(3); // history start: random
		rnd.mockRestore();
	});

	// The history names tracks by position: a list that changes under it must carry the
	// positions along, or "previous" lands on a track never played and "next" may restart
	// the one that plays.
	it('shuffle history follows its tracks when the list changes', () => {
		const s = () => m.playlistStore.getState();
		const at = (i: number) => s().tracks[i]?.path;
		const cases: { name: string; change: () => void }[] = [
			{ name: 'remove before', change: () => m.playlistStore.removeTrack(1) },
			{ name: 'insert after current', change: () => m.playlistStore.insertAfterCurrent([withStats(meta('/m/new.mp3'))]) },
			{ name: 'move up', change: () => m.playlistStore.moveUp([2]) },
			{ name: 'move down', change: () => m.playlistStore.moveDown([1]) },
			{ name: 'move to', change: () => m.playlistStore.moveTracksTo([5], 0) },
		];
		for (const c of cases) {
			m.playlistStore.clear();
			fill(6, 0);
			m.playlistStore.toggleShuffle();
			m.playlistStore.setCurrentIndex(5);
			m.playlistStore.setCurrentIndex(2); // played: 0, 5, then 2
			c.change();
			const current = s().currentIndex;
			expect(at(current), c.name).toBe('/m/2.mp3');
			// 6 or 7 tracks: the last three played are recent, the playing one among them.
			for (let i = 0; i < 100; i++) expect(m.playlistStore.getNextIndex(s()), c.name).not.toBe(current);
			expect(at(m.playlistStore.getPrevIndex(s())), c.name).toBe('/m/5.mp3');
			expect(at(m.playlistStore.getPrevIndex(s())), c.name).toBe('/m/0.mp3');
		}
		// A removed track leaves the history; stepping back skips it.
		m.playlistStore.clear();
		fill(6, 0);
		m.playlistStore.toggleShuffle();
		m.playlistStore.setCurrentIndex(5);
		m.playlistStore.setCurrentIndex(2);
		m.playlistStore.removeTrack(5);
		expect(at(m.playlistStore.getPrevIndex(s()))).toBe('/m/0.mp3');
		// The playing track taken out: Previous goes back to the one played before it.
		m.playlistStore.clear();
		fill(6, 0);
		m.playlistStore.toggleShuffle();
		m.playlistStore.setCurrentIndex(5);
		m.playlistStore.setCurrentIndex(2);
		m.playlistStore.removeTrack(2);
		expect(at(m.playlistStore.getPrevIndex(s()))).toBe('/m/5.mp3');
		expect(at(m.playlistStore.getPrevIndex(s()))).toBe('/m/0.mp3');
	});

	it('under shuffle, the same playlist read anew (its own window saves it at every track) keeps what was played', async () => {
		fill(6, 0);
		m.playlistStore.toggleShuffle();
		m.playlistStore.setCurrentIndex(5);
		m.playlistStore.setCurrentIndex(2); // played: 0, 5, then 2
		const s = () => m.playlistStore.getState();
		const at = (i: number) => s().tracks[i]?.path;
		// That window follows the track played here and saves; this copy reads it back.
		let saved = m.serialisePlaylist({ ...s(), currentIndex: 3 });
		bridge.on('load_playlist_state', () => saved);
		await m.playlistStore.loadFromStorage();
		expect(at(s().currentIndex)).toBe('/m/3.mp3');
		// 6 tracks: the last three played are recent.
		for (let i = 0; i < 100; i++) expect(['/m/5.mp3', '/m/2.mp3', '/m/3.mp3']).not.toContain(at(m.playlistStore.getNextIndex(s())));
		expect(at(m.playlistStore.getPrevIndex(s()))).toBe('/m/2.mp3');
		expect(at(m.playlistStore.getPrevIndex(s()))).toBe('/m/5.mp3');
		// Read anew with a track taken out there and the list reordered: each entry follows its track.
		saved = JSON.stringify({ ...JSON.parse(m.serialisePlaylist(s())), tracks: ['/m/5.mp3', '/m/4.mp3', '/m/3.mp3', '/m/2.mp3', '/m/0.mp3'].map((path) => ({ path, duration: 1 })), currentIndex: 0 });
		await m.playlistStore.loadFromStorage();
		expect(at(s().currentIndex)).toBe('/m/5.mp3');
		expect(at(m.playlistStore.getPrevIndex(s()))).toBe('/m/0.mp3');
	});

	it('after a restart under shuffle, next is never the track shown', async () => {
		bridge.on('load_playlist_state', () =>
			JSON.stringify({ version: 4, tracks: [0, 1, 2].map((i) => ({ path: `/m/${i}.mp3`, duration: 1 })), currentIndex: 2, shuffle: true })
		);
		await m.playlistStore.loadFromStorage();
		const rnd = vi.spyOn(Math, 'random');
		for (const r of [0, 0.5, 0.99]) {
			rnd.mockReturnValue(r);
			expect(m.playlistStore.getNextIndex(m.playlistStore.getState())).not.toBe(2);
		}
	});

	it('under shuffle, tracks put next play next, the latest first, before shuffle picks again', () => {
		fill(10, 0);
		m.playlistStore.toggleShuffle();
		m.playlistStore.setCurrentIndex(3);
		const s = () => m.playlistStore.getState();
		const next = () => s().tracks[m.playlistStore.getNextIndex(s())]?.path;
		const playNext = () => m.playlistStore.setCurrentIndex(m.playlistStore.getNextIndex(s()));
		m.playlistStore.putAfterCurrent([withStats(meta('/n/a.mp3')), withStats(meta('/m/8.mp3'))]);
		m.playlistStore.putAfterCurrent([withStats(meta('/n/b.mp3'))]);
		m.playlistStore.putAfterCurrent([withStats(meta('/n/gone.mp3'))]);
		m.playlistStore.removeTracks([s().tracks.findIndex((t) => t.path === '/n/gone.mp3')]);
		const heard: (string | undefined)[] = [];
		for (let i = 0; i < 3; i++) {
			heard.push(next());
			playNext();
		}
		expect(heard).toEqual(['/n/b.mp3', '/n/a.mp3', '/m/8.mp3']);
		// Then shuffle as before: none of the last played again.
		for (let i = 0; i < 50; i++) expect(['/n/b.mp3', '/n/a.mp3', '/m/8.mp3']).not.toContain(next());
		// Shuffle turned off: they stand where they were put, and the list's order plays them.
		m.playlistStore.putAfterCurrent([withStats(meta('/n/c.mp3'))]);
		m.playlistStore.toggleShuffle();
		m.playlistStore.toggleShuffle();
		expect(m.playlistStore.putNextIndex()).toBe(-1);
	});

	it('under shuffle, a track put next and then renamed (its tags and file name edited) still plays next', () => {
		fill(10, 0);
		m.playlistStore.toggleShuffle();
		m.playlistStore.putAfterCurrent([withStats(meta('/m/7.mp3'))]);
		m.playlistStore.renamePath('/m/7.mp3', '/m/Seven.mp3');
		// Shuffle's own pick lands elsewhere (the track put next stands right after the current one).
		vi.spyOn(Math, 'random').mockReturnValue(0.99);
		const s = m.playlistStore.getState();
		expect(s.tracks[m.playlistStore.getNextIndex(s)]?.path).toBe('/m/Seven.mp3');
	});

	it('shuffle of one track plays it again', () => {
		fill(1, 0);
		m.playlistStore.toggleShuffle();
		expect(m.playlistStore.getNextIndex(m.playlistStore.getState())).toBe(0);
	});
});

describe('saving', () => {
	// The screen locked, or the app sent away, before the debounce ran out: the system may end
	// the app without an unload.
	it('writes a waiting save at once when the page is hidden, and nothing when none waits', async () => {
		vi.useFakeTimers();
		fill(2, 1);
		await m.playlistStore.flushSave();
		const saves = bridge.callsOf('save_playlist_state');
		expect(saves).toHaveLength(1);
		expect(JSON.parse(String(saves[0].data)).tracks).toHaveLength(2);
		await vi.advanceTimersByTimeAsync(1000);
		await m.playlistStore.flushSave();
		expect(bridge.callsOf('save_playlist_state')).toHaveLength(1);
	});

	it('debounces 500 ms and writes the version 4 document', async () => {
		vi.useFakeTimers();
		fill(2, 1);
		m.playlistStore.toggleShuffle();
		await vi.advanceTimersByTimeAsync(499);
		expect(bridge.callsOf('save_playlist_state')).toHaveLength(0);
		await vi.advanceTimersByTimeAsync(1);
		const saves = bridge.callsOf('save_playlist_state');
		expect(saves).toHaveLength(1);
		const doc = JSON.parse(String(saves[0].data));
		expect(Object.keys(doc)).toEqual(['version', 'tracks', 'currentIndex', 'shuffle', 'repeat', 'sortMode']);
		expect(doc.version).toBe(4);
		expect(Object.keys(doc.tracks[0])).toEqual([
			'path', 'title', 'artist', 'album', 'duration', 'genre', 'year', 'track_number', 'track_total',
			'disc_number', 'disc_total', 'album_artist', 'composer', 'bitrate', 'sample_rate', 'channels', 'file_size'
		]);
		expect(doc).toMatchObject({ currentIndex: 1, shuffle: true, repeat: 'none', sortMode: 'none' });
	});

	it('saves one after the other in the order started, each with the state of its start', async () => {
		const seen: string[] = [];
		let releaseFirst!: () => void;
		bridge.on('save_playlist_state', (a) => {
			seen.push(String(a.data));
			if (seen.length === 1) return new Promise<null>((r) => (releaseFirst = () => r(null)));
			return null;
		});
		fill(1);
		const first = m.playlistStore.saveToStorage();
		await settle();
		fill(2);
		const second = m.playlistStore.saveToStorage();
		await settle();
		expect(seen).toHaveLength(1);
		releaseFirst();
		await Promise.all([first, second]);
		expect(seen.map((t) => JSON.parse(t).tracks.length)).toEqual([1, 2]);
	});

	it('a failed save is logged and the next one still goes out; persistence off writes nothing', async () => {
		const err = vi.spyOn(console, 'error').mockImplementation(() => {});
		let n = 0;
		bridge.on('save_playlist_state', () => {
			if (n++ === 0) throw 'Failed to write playlist: disk full';
			return null;
		});
		fill(1);
		await m.playlistStore.saveToStorage();
		fill(2);
		await m.playlistStore.saveToStorage();
		expect(n).toBe(2);
		expect(err).toHaveBeenCalledWith('[playlist] save_playlist_state failed:', 'Failed to write playlist: disk full');
		m.playlistStore.setPersistence(false);
		fill(3);
		await m.playlistStore.saveToStorage();
		expect(n).toBe(2);
	});

	// A home partition that ran full: the edits stay on screen only, and the user is told once
	// rather than finding the old list at the next start; with room again the notice's button
	// (or the next edit) saves the list as it stands, and the notice goes.
	it('a save the disk refuses tells the user once, and saves again once there is room', async () => {
		vi.useFakeTimers();
		vi.spyOn(console, 'error').mockImplementation(() => {});
		let refusal: string | null = 'No space left on device';
		const stored: string[][] = [];
		bridge.on('save_playlist_state', (a) => {
			if (refusal) throw refusal;
			stored.push(JSON.parse(String(a.data)).tracks.map((t: Track) => t.path));
			return null;
		});
		const { toasts, runToastAction } = await import('../shared/toast');
		const shown = () => get(toasts).map((t) => [t.kind, t.message]);
		m.playlistStore.addTrack(withStats(meta('/m/a.mp3')));
		await vi.advanceTimersByTimeAsync(1000);
		m.playlistStore.addTrack(withStats(meta('/m/b.mp3')));
		await vi.advanceTimersByTimeAsync(1000);
		expect(bridge.callsOf('save_playlist_state')).toHaveLength(2);
		expect(shown()).toEqual([['error', 'Playlist konnte nicht gespeichert werden: No space left on device']]);

		refusal = null;
		await runToastAction(get(toasts)[0]);
		await settle();
		expect(stored).toEqual([['/m/a.mp3', '/m/b.mp3']]);
		expect(shown()).toEqual([]);

		// Full again, then room made outside the program: the next edit's save takes the notice away.
		refusal = 'File too large';
		m.playlistStore.addTrack(withStats(meta('/m/c.mp3')));
		await vi.advanceTimersByTimeAsync(1000);
		expect(shown()).toEqual([['error', 'Playlist konnte nicht gespeichert werden: File too large']]);
		refusal = null;
		m.playlistStore.addTrack(withStats(meta('/m/d.mp3')));
		await vi.advanceTimersByTimeAsync(1000);
		expect(stored.at(-1)).toEqual(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3', '/m/d.mp3']);
		expect(shown()).toEqual([]);
	});

	// A program that is away (restarting) refused nothing: the save goes again once it is back.
	it('a save that never reached the program is not told as refused', async () => {
		vi.useFakeTimers();
		vi.spyOn(console, 'error').mockImplementation(() => {});
		bridge.on('save_playlist_state', () => {
			throw 'Programm nicht erreichbar: Failed to fetch';
		});
		m.playlistStore.addTrack(withStats(meta('/m/a.mp3')));
		await vi.advanceTimersByTimeAsync(1000);
		expect(bridge.callsOf('save_playlist_state')).toHaveLength(1);
		const { toasts } = await import('../shared/toast');
		expect(get(toasts)).toEqual([]);
	});
});

describe('loading', () => {
	const stored = (doc: unknown) => bridge.on('load_playlist_state', () => JSON.stringify(doc));

	it('an old document refreshes incomplete tracks and keeps those whose read failed', async () => {
		vi.useFakeTimers();
		stored({
			tracks: [
				{ path: '/m/ok.mp3', title: null, duration: 10, bitrate: 128 },
				{ path: '/mnt/usb/gone.mp3', title: 'Gone', duration: null, bitrate: null },
				{ path: '/m/full.mp3', title: 'Full', duration: 10, bitrate: 128 },
				{ path: 'peer://dev/x.mp3', title: null }
			],
			currentIndex: 2
		});
		bridge.on('get_metadata', (a) => {
			if (a.path === '/m/ok.mp3') return meta('/m/ok.mp3', { title: 'Read', duration: 11 });
			throw 'Failed to open file: No such file or directory';
		});
		await m.playlistStore.loadFromStorage();
		await vi.advanceTimersByTimeAsync(1000);
		const s = m.playlistStore.getState();
		expect(s.tracks.map((t) => [t.path, t.title])).toEqual([
			['/m/ok.mp3', 'Read'],
			['/mnt/usb/gone.mp3', 'Gone'],
			['/m/full.mp3', 'Full'],
			['peer://dev/x.mp3', null]
		]);
		expect(s.currentIndex).toBe(2);
		expect(bridge.callsOf('get_metadata').map((a) => a.path)).toEqual(['/m/ok.mp3', '/mnt/usb/gone.mp3']);
		expect(bridge.callsOf('peer_tracks_register')).toEqual([{ tracks: [{ path: 'peer://dev/x.mp3', audio_hash: null }] }]);
		// A failed read keeps the document old, so the next start tries again.
		expect(bridge.callsOf('save_playlist_state')).toHaveLength(0);
	});

	it('a remote track whose stream carries no tags or length keeps what its server gave; a local file is read as it stands', async () => {
		vi.useFakeTimers();
		stored({
			tracks: [
				{ path: 'source://subsonic/4711', title: 'Waterloo', artist: 'ABBA', album: 'Waterloo', duration: null, bitrate: null },
				{ path: 'source://jellyfin/77', title: 'Dancing Queen', artist: 'ABBA', album: 'Arrival', duration: 231, bitrate: null },
				{ path: '/m/untagged.mp3', title: 'Old', artist: 'Old', album: 'Old', duration: 5, bitrate: null }
			],
			currentIndex: 0
		});
		// The Jellyfin stream is transcoded for the play: no length in it.
		const read = (path: string) => (path.includes('jellyfin') || path.startsWith('/m/') ? 0 : 170);
		bridge.on('get_metadata', (a) => meta(String(a.path), { title: null, artist: null, album: 'Read', duration: read(String(a.path)) }));
		await m.playlistStore.loadFromStorage();
		await vi.advanceTimersByTimeAsync(1000);
		expect(m.playlistStore.getState().tracks.map((t) => [t.path, t.title, t.artist, t.album, t.duration])).toEqual([
			['source://subsonic/4711', 'Waterloo', 'ABBA', 'Read', 170],
			['source://jellyfin/77', 'Dancing Queen', 'ABBA', 'Read', 231],
			['/m/untagged.mp3', null, null, 'Read', 0]
		]);
	});

	it('a current document backfills durations, keeping statistics, then saves', async () => {
		vi.useFakeTimers();
		stored({ version: 4, tracks: [{ path: '/m/a.mp3', title: 'a' }, { path: '/m/b.mp3', title: 'b', duration: 5 }], currentIndex: 7, repeat: 'all' });
		bridge.on('get_track_stats_batch', () => ({ '/m/a.mp3': [3, 0, 0, 0, 0, 0, 0] }));
		let release!: () => void;
		bridge.on('get_metadata', () => new Promise((r) => (release = () => r(meta('/m/a.mp3', { duration: 42, title: 'A' })))));
		await m.playlistStore.loadFromStorage();
		expect(m.playlistStore.getState().tracks[0].stats?.play_count).toBe(3);
		release();
		await vi.advanceTimersByTimeAsync(600);
		const s = m.playlistStore.getState();
		expect(s.tracks[0]).toMatchObject({ path: '/m/a.mp3', duration: 42, title: 'A', stats: { play_count: 3 } });
		expect(s).toMatchObject({ currentIndex: -1, repeat: 'all', shuffle: false, sortMode: 'none' });
		expect(bridge.callsOf('save_playlist_state')).toHaveLength(1);
	});

	it.each([[''], ['{}']])('%j leaves the store as it is', async (text) => {
		fill(1);
		bridge.on('load_playlist_state', () => text);
		await m.playlistStore.loadFromStorage();
		expect(paths()).toEqual(['/m/0.mp3']);
	});

	// The main window reloads after each save of the detached playlist window: two reloads
	// may be answered out of order, and the older list must not come last and stay.
	it('of two loads under way the later one stands, whichever is answered last', async () => {
		const answers: ((text: string) => void)[] = [];
		bridge.on('load_playlist_state', () => new Promise<string>((r) => answers.push(r)));
		const doc = (...p: string[]) => JSON.stringify({ version: 4, tracks: p.map((path) => ({ path, duration: 1 })), currentIndex: 0 });
		const first = m.playlistStore.loadFromStorage();
		const second = m.playlistStore.loadFromStorage();
		await vi.waitFor(() => expect(answers).toHaveLength(2));
		answers[1](doc('/m/a.mp3', '/m/c.mp3'));
		await second;
		answers[0](doc('/m/a.mp3', '/m/b.mp3', '/m/c.mp3'));
		await first;
		await settle();
		expect(paths()).toEqual(['/m/a.mp3', '/m/c.mp3']);
	});

	// The window that owned the playlist meanwhile (a detached playlist window, another page
	// that played) emptied it: a reload shows it empty and does not write the old list back.
	it('a saved empty playlist empties a copy that still holds the old tracks', async () => {
		vi.useFakeTimers();
		fill(3, 1);
		m.playlistStore.toggleShuffle();
		await m.playlistStore.saveToStorage();
		const saved = bridge.callsOf('save_playlist_state').length;
		stored({ version: 4, tracks: [], currentIndex: -1, shuffle: false, repeat: 'all', sortMode: 'none' });
		await m.playlistStore.loadFromStorage();
		expect(m.playlistStore.getState()).toMatchObject({ tracks: [], currentIndex: -1, shuffle: false, repeat: 'all' });
		await vi.advanceTimersByTimeAsync(1000);
		expect(bridge.callsOf('save_playlist_state')).toHaveLength(saved);
		// The old tracks are no members any more: adding one back adds it.
		m.playlistStore.addTrack(withStats(meta('/m/1.mp3')));
		expect(paths()).toEqual(['/m/1.mp3']);
	});

	// A load that fails leaves an empty list (at start) or an old copy (a detached playlist
	// window docked again) where the stored playlist should be.
	it.each([
		['at start', () => {}],
		['with an old copy', () => fill(3, 1)]
	])('a playlist that could not be read %s is not saved over, and the user is told', async (_, before) => {
		vi.useFakeTimers();
		vi.spyOn(console, 'error').mockImplementation(() => {});
		before();
		await m.playlistStore.saveToStorage();
		const saved = bridge.callsOf('save_playlist_state').length;
		const kept = JSON.stringify({ version: 4, tracks: ['/k/a.mp3', '/k/b.mp3'].map((path) => ({ path, duration: 1 })), currentIndex: 0 });
		let readable = false;
		bridge.on('load_playlist_state', () => {
			if (!readable) throw 'Permission denied';
			return kept;
		});
		await m.playlistStore.loadFromStorage();
		m.playlistStore.addTrack(withStats(meta('/m/new.mp3')));
		m.playlistStore.removeTrack(0);
		await vi.advanceTimersByTimeAsync(1000);
		await m.playlistStore.saveToStorage();
		expect(bridge.callsOf('save_playlist_state')).toHaveLength(saved);
		const { toasts, runToastAction } = await import('../shared/toast');
		expect(get(toasts).map((t) => t.message)).toEqual(['Playlist konnte nicht gelesen werden, Änderungen bleiben ungespeichert: Permission denied']);

		// Read again (the notice's button): the stored list is shown, and saved from then on.
		readable = true;
		await runToastAction(get(toasts)[0]);
		await settle();
		expect(paths()).toEqual(['/k/a.mp3', '/k/b.mp3']);
		m.playlistStore.addTrack(withStats(meta('/m/new.mp3')));
		await m.playlistStore.saveToStorage();
		const last = bridge.callsOf('save_playlist_state').at(-1)!;
		expect(JSON.parse(String(last.data)).tracks.map((t: Track) => t.path)).toEqual(['/k/a.mp3', '/k/b.mp3', '/m/new.mp3']);
	});

	// Cut short by a crash or broken by hand, the file still holds the playlist: an edit must
	// not save over it, and mended it is read at the notice's button.
	it.each([
		['cut short', '{"version":4,"tracks":[{"path":"/k/a.mp3","duration":1},{"path":"/k/b'],
		['no JSON', 'playlist'],
		['a list', '[{"path":"/k/a.mp3"}]'],
		['null', 'null'],
		['tracks that are no list', '{"version":4,"tracks":{"0":{"path":"/k/a.mp3","duration":1}},"currentIndex":0}']
	])('a playlist file that is %s is not saved over, and the user is told', async (_, damaged) => {
		vi.useFakeTimers();
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const kept = JSON.stringify({ version: 4, tracks: [{ path: '/k/a.mp3', duration: 1 }], currentIndex: 0 });
		let text = damaged;
		bridge.on('load_playlist_state', () => text);
		await m.playlistStore.loadFromStorage();
		m.playlistStore.addTrack(withStats(meta('/m/new.mp3')));
		await vi.advanceTimersByTimeAsync(1000);
		await m.playlistStore.saveToStorage();
		expect(bridge.callsOf('save_playlist_state')).toHaveLength(0);
		const { toasts, runToastAction } = await import('../shared/toast');
		expect(get(toasts).map((t) => t.message)).toEqual([
			'Playlist konnte nicht gelesen werden, Änderungen bleiben ungespeichert: Die Datei playlist.json ist beschädigt'
		]);

		text = kept;
		await runToastAction(get(toasts)[0]);
		await settle();
		expect(paths()).toEqual(['/k/a.mp3']);
		m.playlistStore.addTrack(withStats(meta('/m/new.mp3')));
		await m.playlistStore.saveToStorage();
		expect(bridge.callsOf('save_playlist_state')).toHaveLength(1);
	});

	// The playlist window docked back reads the list again: read, the notice that edits stay
	// unsaved is false and goes; unread still, the notice standing says it already.
	it.each([
		['reads it', true, []],
		['fails again', false, ['Playlist konnte nicht gelesen werden, Änderungen bleiben ungespeichert: Permission denied']]
	])('a load after one that could not read the playlist %s: the notice says how things stand', async (_, readable, want) => {
		vi.useFakeTimers();
		vi.spyOn(console, 'error').mockImplementation(() => {});
		let reads = false;
		bridge.on('load_playlist_state', () => {
			if (!reads) throw 'Permission denied';
			return JSON.stringify({ version: 4, tracks: [{ path: '/k/a.mp3', duration: 1 }], currentIndex: 0 });
		});
		await m.playlistStore.loadFromStorage();
		const { toasts } = await import('../shared/toast');
		expect(get(toasts)).toHaveLength(1);

		m.playlistStore.setPersistence(false);
		reads = readable;
		await m.playlistStore.loadFromStorage();
		m.playlistStore.setPersistence(true);
		m.playlistStore.addTrack(withStats(meta('/m/new.mp3')));
		await vi.advanceTimersByTimeAsync(1000);
		await m.playlistStore.saveToStorage();
		expect(get(toasts).map((t) => t.message)).toEqual(want);
		const saved = bridge.callsOf('save_playlist_state').map((c) => JSON.parse(String(c.data)).tracks.map((t: Track) => t.path));
		expect(saved.at(-1)).toEqual(readable ? ['/k/a.mp3', '/m/new.mp3'] : undefined);
	});

	// A file edited by hand, or cut short: entries that name no file are left out, and the
	// mark stays on the track it was on.
	it.each([
		['an entry before it without a path', [{ title: 'kein Pfad' }, { path: '/m/a.mp3' }, { path: '/m/b.mp3' }, { path: '/m/c.mp3' }], 2, '/m/b.mp3'],
		['entries that are no record', [null, 7, 'x', { path: '/m/a.mp3' }, { path: '/m/b.mp3' }], 4, '/m/b.mp3'],
		['the current entry without a path', [{ path: '/m/a.mp3' }, { path: 42 }, { path: '/m/b.mp3' }], 1, undefined]
	])('a damaged document: %s', async (_, tracks, currentIndex, want) => {
		stored({ version: 4, tracks, currentIndex, shuffle: false, repeat: 'none' });
		await m.playlistStore.loadFromStorage();
		const s = m.playlistStore.getState();
		expect(s.tracks[s.currentIndex]?.path).toBe(want);
	});

	// Everything that marks the playing track finds it by its path: with a file listed twice,
	// Next from its second entry went back to the first, and round again, never reaching the rest.
	it.each([
		['listed twice, the second entry current', ['/m/a.mp3', '/m/b.mp3', '/m/a.mp3', '/m/c.mp3'], 2, '/m/a.mp3']
	])('a file %s in an older document stands once, and Next goes through the list', async (_, stored, ci, want) => {
		bridge.on('load_playlist_state', () =>
			JSON.stringify({ version: 4, tracks: stored.map((path) => ({ path, duration: 1 })), currentIndex: ci })
		);
		await m.playlistStore.loadFromStorage();
		const s = m.playlistStore.getState();
		expect(s.tracks).toHaveLength(3);
		expect(paths()[2]).toBe('/m/c.mp3');
		expect(s.tracks[s.currentIndex].path).toBe(want);
		// As the transport does: each track it plays is marked where its path is found.
		m.playlistStore.setCurrentIndex(0);
		const heard = [paths()[0]];
		for (let next = m.playlistStore.getNextIndex(); next >= 0 && heard.length < 10; next = m.playlistStore.getNextIndex()) {
			const path = paths()[next];
			heard.push(path);
			m.playlistStore.setCurrentIndex(paths().findIndex((p) => p === path));
		}
		expect(heard).toEqual(paths());
		// Taken out once, the file is gone from the list and can be added again.
		m.playlistStore.removeTrack(0);
		m.playlistStore.addTrack(withStats(meta(stored[0])));
		expect(paths()).toHaveLength(3);
	});

	it('hydrates in batches of 500 and gives up on a failed batch', async () => {
		const err = vi.spyOn(console, 'error').mockImplementation(() => {});
		const sizes: number[] = [];
		bridge.on('get_track_stats_batch', (a) => {
			sizes.push((a.paths as string[]).length);
			if (sizes.length === 3) throw 'lock';
			return {};
		});
		m.playlistStore.addTracks(Array.from({ length: 1200 }, (_, i) => ({ ...meta(`/m/${i}.mp3`) })));
		await settle(50);
		expect(sizes).toEqual([500, 500, 200]);
		expect(err).toHaveBeenCalledWith('hydrateStatsForTracks failed:', 'lock');
		expect(bridge.callsOf('get_track_tags_batch')).toHaveLength(0);
	});
});

describe('statistics updates', () => {
	it('stats updates grow the epoch unless silent; ratings broadcast apply once each', () => {
		fill(1);
		const epoch = () => get(ipc.statsEpoch);
		const e0 = epoch();
		m.playlistStore.updateTrackStats('/m/0.mp3', { play_count: 0 });
		expect(epoch()).toBe(e0 + 1);
		m.playlistStore.updateTrackStats('/m/0.mp3', { play_count: 2 }, { silent: true });
		expect(epoch()).toBe(e0 + 1);
		ipc.broadcastRating('/m/0.mp3', 4);
		ipc.broadcastRating('/m/0.mp3', 5);
		expect(m.playlistStore.getState().tracks[0].stats).toMatchObject({ play_count: 2, rating: 5 });
	});
});
