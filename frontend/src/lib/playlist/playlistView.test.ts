// The playlist view's rules: stored widths, filters, stable sorts, the order snapshot, the
// play order, the drop index, the virtual window and the texts of its cells and footer.
import { describe, expect, it } from 'vitest';
import { meta } from '$lib/shared/testing/tracks';
import type { Track } from '$lib/shared/track';
import {
	afterMove,
	deleteIsPlaylists,
	displayList,
	dropIndex,
	firstMatch,
	durationCell,
	edgeScroll,
	exportedTracks,
	gripDropIndex,
	footerDuration,
	indexCell,
	menuItems,
	matchesQuery,
	normaliseQuery,
	parseRowHeight,
	parseWidths,
	passesFilter,
	playOrderOf,
	renameInSnapshot,
	KeyRenames,
	rowKeys,
	rowOutside,
	rowWindow,
	sortRows,
	takeSnapshot,
	titleCell,
	titleTooltip,
	type MenuItem,
	type ViewQuery
} from './playlistView';

const rated = (path: string, rating: number, extra: Partial<Track> = {}): Track => ({ ...meta(path), stats: { rating } as Track['stats'], ...extra });
const view = (over: Partial<ViewQuery> = {}): ViewQuery => ({ sortKey: 'i', dir: 'asc', filter: 'all', query: '', mobile: false, ...over });

describe('column widths', () => {
	it.each([
		['missing', null, 200],
		['unreadable', '{oops', 200],
		['below the minimum', '{"artist":10}', 200],
		['zero', '{"artist":0}', 200],
		['a text', '{"artist":"300"}', 200],
		['valid', '{"artist":300}', 300]
	])('%s gives %i for the artist', (_n, text, width) => {
		expect(parseWidths(text).artist).toBe(width);
		expect(parseWidths(text).title).toBe(260);
	});
});

describe('filters and search', () => {
	it.each([
		['all', 0, true],
		['r3', 3, true],
		['r3', 4, false],
		['favorites', 5, true],
		['top-rated', 4, true],
		['top-rated', 3, false],
		['unrated', 0, true],
		['unrated', 1, false]
	] as const)('%s with %i stars: %s', (filter, r, pass) => expect(passesFilter(rated('/a.mp3', r), filter)).toBe(pass));

	it('searches artist, title, album and tags; touch builds fold accents', () => {
		const t = { ...meta('/x.mp3', { artist: 'Björk', title: 'Jóga', album: 'Homogenic' }), tags: ['Chill'] };
		expect(matchesQuery(t, normaliseQuery('  HOMO ', false), false)).toBe(true);
		expect(matchesQuery(t, normaliseQuery('chill', false), false)).toBe(true);
		expect(matchesQuery(t, normaliseQuery('bjork', false), false)).toBe(false);
		expect(matchesQuery(t, normaliseQuery('bjork', true), true)).toBe(true);
	});
});

describe('search of non-Latin and decomposed text', () => {
	// Tags written decomposed (as some programs write them) are the same text as the typed
	// query; a Greek sigma's final form depends on what follows it, not on the letter.
	it.each([
		['a decomposed tag', { artist: 'Bjo\u0308rk' }, 'björk'],
		['a decomposed query', { artist: 'Björk' }, 'bjo\u0308rk'],
		['a sigma typed before the word ends', { title: 'ΚΑΣΤΡΟ' }, 'ΚΑΣ']
	] as const)('%s matches on the desktop and on touch builds', (_name, tags, query) => {
		const track = { ...meta('/x.mp3', tags), tags: [] };
		for (const mobile of [false, true]) expect(matchesQuery(track, normaliseQuery(query, mobile), mobile), String(mobile)).toBe(true);
	});

	it('keeps accents apart on the desktop', () => {
		expect(matchesQuery(meta('/x.mp3', { artist: 'Bjo\u0308rk' }), normaliseQuery('bjork', false), false)).toBe(false);
	});
});

describe('Enter in the touch search', () => {
	// The playing track is always shown, matching or not: Enter plays the first row that matches.
	it.each([
		['the playing track matches first', 'yesterday', 0, '/m/Yesterday.mp3'],
		['the playing track does not match', 'help', 0, '/m/Help.mp3'],
		['nothing matches', 'xyz', 0, undefined],
		['another filter', 'yesterday', 1, '/m/Yesterday Live.mp3']
	])('%s', (_, text, stars, want) => {
		const tracks = [
			rated('/m/Yesterday.mp3', 0, { title: 'Yesterday' }),
			rated('/m/Help.mp3', 0, { title: 'Help!' }),
			rated('/m/Yesterday Live.mp3', 1, { title: 'Yesterday (Live)' })
		];
		const q = view({ query: normaliseQuery(text, true), mobile: true, filter: stars ? 'r1' : 'all' });
		const rows = displayList(tracks, 0, q, takeSnapshot(tracks, 0, q));
		expect(rows.some((r) => r.index === 0)).toBe(true);
		expect(firstMatch(rows, q)?.track.path).toBe(want);
	});
});

describe('sorting and the display list', () => {
	const list = [rated('/a.mp3', 0, { stats: { play_count: 3 } as Track['stats'] }), rated('/b.mp3', 0), rated('/c.mp3', 0, { stats: { play_count: 3 } as Track['stats'] }), rated('/d.mp3', 0, { stats: { play_count: 1 } as Track['stats'] })];

	it('puts missing play counts first and keeps playlist order among equals', () => {
		const rows = sortRows(list.map((track, index) => ({ track, index })), 'plays', 'asc');
		expect(rows.map((r) => r.index)).toEqual([1, 3, 0, 2]);
		expect(sortRows(list.map((track, index) => ({ track, index })), 'plays', 'desc').map((r) => r.index)).toEqual([0, 2, 3, 1]);
	});

	it('compares text by code units, not by locale', () => {
		const t = [meta('/1', { artist: 'b' }), meta('/2', { artist: 'Ä' }), meta('/3', { artist: 'a' })];
		expect(sortRows(t.map((track, index) => ({ track, index })), 'artist', 'asc').map((r) => r.index)).toEqual([2, 0, 1]);
	});

	it('places tracks added under a sort after the sorted block and keeps the current track', () => {
		const q = view({ sortKey: 'plays', dir: 'desc', filter: 'r5' as never });
		const tracks = [rated('/a', 5), rated('/b', 1), rated('/c', 5, { stats: { rating: 5, play_count: 9 } as Track['stats'] })];
		const snap = takeSnapshot(tracks, 1, q);
		expect(snap).toEqual(['/c', '/a', '/b']);
		const later = [...tracks, rated('/z', 5, { stats: { rating: 5, play_count: 99 } as Track['stats'] }), rated('/y', 2)];
		const rows = displayList(later, 1, q, snap);
		expect(rows.map((r) => r.track.path)).toEqual(['/c', '/a', '/b', '/z']);
		expect(playOrderOf(rows, q)).toEqual(['/c', '/a', '/b', '/z']);
		expect(displayList(later.slice(1), 0, q, snap).map((r) => r.track.path)).toEqual(['/c', '/b', '/z']);
	});

	// The tag editor renames a file of a list sorted by title: it stays in its row, and plays there.
	it('a renamed file keeps its place in the sorted list', () => {
		const q = view({ sortKey: 'title', dir: 'asc' });
		const tracks = [meta('/m/1.mp3', { title: 'C' }), meta('/m/2.mp3', { title: 'A' }), meta('/m/3.mp3', { title: 'B' }), meta('/m/4.mp3', { title: 'D' })];
		const snap = takeSnapshot(tracks, -1, q);
		const renamed = tracks.map((t) => (t.path === '/m/2.mp3' ? { ...t, path: '/m/A - Two.mp3' } : t));
		const heard = new KeyRenames();
		heard.note('/m/2.mp3', '/m/A - Two.mp3');
		const rows = displayList(renamed, -1, q, renameInSnapshot(snap, heard.byOld));
		expect(playOrderOf(rows, q)).toEqual(['/m/A - Two.mp3', '/m/3.mp3', '/m/1.mp3', '/m/4.mp3']);
		expect(renameInSnapshot(null, heard.byOld)).toBeNull();
	});

	// Heard together (a relink), renames that follow each other end where one after the other would.
	it.each([
		[[['/a', '/b'], ['/b', '/c']], { '/a': '/c', '/b': '/c' }],
		[[['/a', '/b'], ['/a', '/x'], ['/b', '/a']], { '/a': '/a', '/b': '/a' }],
		[[['/a', '/b'], ['/c', '/d'], ['/d', '/e']], { '/a': '/b', '/c': '/e', '/d': '/e' }]
	])('renames %j heard together', (pairs, want) => {
		const heard = new KeyRenames();
		for (const [from, to] of pairs) heard.note(from, to);
		expect(Object.fromEntries(heard.byOld)).toEqual(want);
	});

	it('an export writes the rows that pass filter and search, not the playing track shown beside them', () => {
		const tracks = [rated('/a', 5), rated('/b', 2), rated('/c', 5, { title: 'Coda' }), rated('/d', 5, { title: 'Dusk' })];
		for (const [q, want] of [
			[view({ filter: 'favorites' }), ['/a', '/c', '/d']],
			[view({ filter: 'favorites', sortKey: 'title', dir: 'desc' }), ['/d', '/c', '/a']],
			[view({ query: 'dusk' }), ['/d']],
			[view(), ['/a', '/b', '/c', '/d']]
		] as const) {
			const rows = displayList(tracks, 1, q, takeSnapshot(tracks, 1, q));
			expect(exportedTracks(rows, q).map((t) => t.path)).toEqual(want);
		}
	});

	// An older playlist file may hold a file twice: rows of one key left the list undrawn.
	it('keys every row apart when the list holds a file twice, the first by its path', () => {
		const tracks = [meta('/a'), meta('/b'), meta('/a'), meta('/c'), meta('/a')];
		for (const q of [view(), view({ query: 'a' }), view({ sortKey: 'title', dir: 'desc' })]) {
			const keys = rowKeys(displayList(tracks, 1, q, takeSnapshot(tracks, 1, q)));
			expect(new Set(keys).size).toBe(tracks.length);
			expect(keys).toContain('/a');
		}
		expect(rowKeys(displayList(tracks, -1, view(), null))).toEqual(['/a', '/b', '/a\u00002', '/c', '/a\u00004']);
		expect(rowKeys(displayList(tracks, -1, view(), null).slice(3))).toEqual(['/c', '/a']);
	});

	// A drag in a searched list: the rows and the play order show the move, the sorted list keeps its order.
	it.each([
		[view({ query: 'x' }), ['/e', '/a', '/c']],
		[view({ query: 'x', dir: 'desc' }), ['/c', '/a', '/e']],
		[view({ query: 'x', sortKey: 'title' }), ['/a', '/c', '/e']]
	])('a move in the view %j shows as %j', (q, want) => {
		const tracks = ['/a', '/b', '/c', '/d', '/e'].map((p, i) => meta(p, { title: p, artist: i % 2 ? 'y' : 'x' }));
		const snap = takeSnapshot(tracks, -1, q);
		const moved = [tracks[4], ...tracks.slice(0, 4)];
		const rows = displayList(moved, -1, q, afterMove(snap, moved, q));
		expect(rows.map((r) => r.track.path)).toEqual(want);
		expect(playOrderOf(rows, q)).toEqual(want);
	});

	it('a move keeps the snapshot\'s keys of tracks gone behind the rest, and no snapshot stays none', () => {
		const tracks = [meta('/b'), meta('/a')];
		expect(afterMove(['/a', '/gone', '/b'], tracks, view({ query: 'a' }))).toEqual(['/b', '/a', '/gone']);
		expect(afterMove(null, tracks, view())).toBeNull();
	});

	it('the plain view has no snapshot and no play order', () => {
		const tracks = [meta('/a'), meta('/b')];
		expect(takeSnapshot(tracks, 0, view())).toBeNull();
		expect(playOrderOf(displayList(tracks, 0, view(), null), view())).toEqual([]);
	});
});

describe('dragging and virtual rows', () => {
	it.each([
		[[2, 3], 6, 7],
		[[5, 6], 1, 1],
		[[1, 5], 3, 3],
		[[1, 5], 5, 5]
	])('moving %j onto %i inserts at %i', (set, target, p) => expect(dropIndex(set, target)).toBe(p));

	// A list from y 100 to y 500.
	it.each([
		[90, -12],
		[148, -12],
		[149, 0],
		[300, 0],
		[451, 0],
		[452, 12],
		[520, 12]
	])('a grip drag at y %i scrolls the list by %i per tick', (y, step) => expect(edgeScroll(y, 100, 500)).toBe(step));

	it.each([
		['below the dragged rows', [2, 3], 6, 7],
		['above them', [5, 6], 1, 1],
		['onto one of them', [2, 3], 3, null],
		['over no row', [2, 3], null, null]
	])('a grip drag released %s', (_name, set, target, p) => expect(gripDropIndex(set as number[], target as number | null)).toBe(p));

	it('renders all rows below 400 and a window with overscan 8 from 400', () => {
		expect(rowWindow(399, 2000, 220, 22)).toEqual({ first: 0, end: 399, above: 0, below: 0 });
		expect(rowWindow(400, 2200, 220, 22)).toEqual({ first: 92, end: 118, above: 92 * 22, below: (400 - 118) * 22 });
		expect(rowWindow(400, 0, 220, 22).first).toBe(0);
	});

	it('windows any count from a lower threshold and stays inside the rows when scrolled past them', () => {
		expect(rowWindow(30, 0, 200, 40, 0)).toEqual({ first: 0, end: 13, above: 0, below: 17 * 40 });
		expect(rowWindow(30, 5000, 200, 40, 0)).toEqual({ first: 30, end: 30, above: 30 * 40, below: 0 });
		expect(rowWindow(0, 0, 200, 40, 0)).toEqual({ first: 0, end: 0, above: 0, below: 0 });
	});

	it.each([
		['28px', 28],
		['', 22],
		['wide', 22],
		['-4px', 22],
		[undefined, 22]
	])('--row-h %j is %i px', (v, h) => expect(parseRowHeight(v)).toBe(h));

	it('tells when the current row is out of view', () => {
		expect(rowOutside(0, 22, 22, 220)).toBe(true);
		expect(rowOutside(1, 22, 22, 220)).toBe(false);
		expect(rowOutside(11, 22, 22, 220)).toBe(true);
	});
});

describe('cell and footer texts', () => {
	it('writes index, title, duration and the total', () => {
		expect(indexCell(4, false)).toBe('05');
		expect(indexCell(4, true)).toBe('▶');
		expect(titleCell(meta('/m/Some Song.flac', { title: '  ' }))).toBe('Some Song.flac');
		expect(durationCell(3725)).toBe('62:05');
		expect(durationCell(null)).toBe('00:00');
		expect(footerDuration(3725)).toBe('1h 2min 5sek');
		expect(footerDuration(65)).toBe('1min 5sek');
		// the whole of a library in one playlist
		expect(footerDuration(1234 * 3600 + 65)).toBe('1.234h 1min 5sek');
	});

	it.each([
		['an artist', ' Aurora ', 'Nordlicht – Aurora'],
		['no artist', null, 'Nordlicht'],
		['an artist of only blanks or invisible marks', ' \u200b\ufeff', 'Nordlicht']
	])("gives a phone row's tooltip for %s", (_, artist, tooltip) => {
		expect(titleTooltip(meta('/m/x.flac', { title: 'Nordlicht', artist }))).toBe(tooltip);
	});

	// A paired device's path is one encoded segment after the device; its file name is the
	// device's own, from a Linux or a Windows library alike.
	it.each([
		['peer://dev-1/%2Fhome%2Fanna%2FMusik%2FSommer%20%C3%84.mp3', 'Sommer Ä.mp3'],
		['peer://dev-1/C%3A%5CMusic%5CLive%20%25%201.flac', 'Live % 1.flac'],
	])('names an untitled track of a paired device %s by its file', (path, name) => {
		expect(titleCell(meta(path, { title: null }))).toBe(name);
	});
});

describe('row menu', () => {
	// The two dangerous entries close the menu: taking tracks out of the list, and deleting
	// their statistics for good.
	it.each([
		[1, ['Entfernen', 'Endgültig löschen']],
		[3, ['3 entfernen', '3 endgültig löschen']]
	])('ends with remove and purge for %i track(s)', (n, labels) => {
		const items = menuItems(n, true).filter((i): i is MenuItem => i !== 'sep');
		const tail = items.slice(-2).map((i) => [i.id, i.label, i.danger, i.title]);
		expect(tail).toEqual([
			['remove', labels[0], true, undefined],
			['purge', labels[1], true, 'Bewertung, Wiedergaben und Statistik löschen — die Datei bleibt erhalten']
		]);
	});
});

describe('the Delete key', () => {
	// Focused elements as the window's key handler meets them: their roles up the tree, and
	// whether they stand in the playlist view.
	const at = (roles: string[], inView = false) => ({ inView, closest: (sel: string) => (roles.some((r) => sel.includes(`[role="${r}"]`)) ? {} : null) });
	const view = { contains: (n: unknown) => (n as { inView: boolean }).inView };
	it.each([
		['nothing focused', null, true],
		['a row of the playlist', at(['row', 'grid'], true), true],
		["a button of the player", at([]), true],
		// The selection is often just the playing track, clicked to play: Delete on another
		// list's row took it out of the playlist, whose row never had the focus.
		['a row of the queue beside it', at(['row', 'grid']), false],
		["a button in a library row", at(['row']), false],
		['an entry of a list box', at(['option', 'listbox']), false]
	])('with the focus on %s takes the selection out of the playlist: %s', (_where, target, takes) => {
		expect(deleteIsPlaylists(target, view)).toBe(takes);
	});
});
