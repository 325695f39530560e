// The database panel: sort and filter rules, the virtual window, cell texts, column
// widths, the file-name fixes, and the model's loads, relocation, queueing and tools.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { describedBy } from '$lib/shared/testing/descriptions';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import type { DbRow } from './databaseBrowser';

let bridge: FakeBridge;
beforeEach(() => {
	bridge = installFakeBridge();
	vi.spyOn(console, 'error').mockImplementation(() => {});
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
	vi.useRealTimers();
	bridge.uninstall();
	vi.restoreAllMocks();
	vi.doUnmock('../shared/pickers');
});

const row = (path: string, p: Partial<DbRow> = {}): DbRow => ({
	path,
	title: null,
	artist: null,
	rating: 0,
	play_count: 0,
	last_played: null,
	audio_hash: null,
	rating_updated_at: null,
	...p
});
const paths = (rows: DbRow[]) => rows.map((r) => r.path);

describe('sorting and filtering', () => {
	const rows = [
		row('/a', { rating: 3, artist: 'Zappa', play_count: 2, last_played: '2026-01-02 10:00:00' }),
		row('/b', { rating: 0, artist: null, play_count: 10, last_played: null }),
		row('/c', { rating: 5, artist: 'Ärzte', play_count: 1, last_played: '2026-01-02T09:00:00+00:00' }),
		row('/d', { rating: 1, artist: 'abba', play_count: 3, last_played: 'kaputt' })
	];
	it.each([
		['rating asc: unrated last', 'rating', 'asc', ['/d', '/a', '/c', '/b']],
		['rating desc: unrated still last', 'rating', 'desc', ['/c', '/a', '/d', '/b']],
		['artist asc with German collation (Ä by A), missing last', 'artist', 'asc', ['/d', '/c', '/a', '/b']],
		['artist desc, missing last', 'artist', 'desc', ['/a', '/c', '/d', '/b']],
		['plays as numbers (10 after 3)', 'play_count', 'asc', ['/c', '/a', '/d', '/b']],
		['times as times across formats; unparsable after parseable; missing last', 'last_played', 'asc', ['/c', '/a', '/d', '/b']]
	] as const)('%s', async (_, key, dir, expected) => {
		const { sortRows } = await import('./databaseBrowser');
		expect(paths(sortRows(rows, key, dir))).toEqual(expected);
	});

	it('natural text order and equal ranks keep their order', async () => {
		const { sortRows } = await import('./databaseBrowser');
		const t = [row('/1', { title: 'Track 10' }), row('/2', { title: 'track 2' }), row('/3', { title: 'Track 2' })];
		expect(paths(sortRows(t, 'title', 'asc'))).toEqual(['/2', '/3', '/1']);
	});

	it('filters artist, title or path in lower case, then by the featured set', async () => {
		const { filterRows } = await import('./databaseBrowser');
		const r = [row('/x/One.mp3', { artist: 'Foo' }), row('/y/two.mp3', { title: 'FOOD' }), row('/z/foo.mp3'), row('/q')];
		expect(paths(filterRows(r, '  FOO ', null))).toEqual(['/x/One.mp3', '/y/two.mp3', '/z/foo.mp3']);
		expect(paths(filterRows(r, 'foo', new Set(['/z/foo.mp3', '/q'])))).toEqual(['/z/foo.mp3']);
	});

	// A file name saved decomposed (as a Mac writes it) is the "ö" the user types.
	it('finds decomposed names and paths by the composed text typed', async () => {
		const { filterRows } = await import('./databaseBrowser');
		const r = [row('/m/Bjo\u0308rk/Jo\u0301ga.flac'), row('/m/x.mp3', { artist: 'Mo\u0308tley Cru\u0308e' }), row('/m/Bjork.mp3')];
		expect(paths(filterRows(r, 'björk', null))).toEqual(['/m/Bjo\u0308rk/Jo\u0301ga.flac']);
		expect(paths(filterRows(r, 'MÖTLEY', null))).toEqual(['/m/x.mp3']);
	});

	it('a header click flips its own key and starts another ascending', async () => {
		const { nextSort } = await import('./databaseBrowser');
		expect(nextSort('path', 'asc', 'path')).toEqual({ key: 'path', dir: 'desc' });
		expect(nextSort('path', 'desc', 'rating')).toEqual({ key: 'rating', dir: 'asc' });
	});
});

describe('virtual window and cells', () => {
	it.each([
		['149 rows render whole', 149, 5000, { first: 0, end: 149, above: 0, below: 0 }],
		['150 rows go virtual at the top', 150, 0, { first: 0, end: 28, above: 0, below: 122 * 23 }],
		['scrolled: overscan of 10 each side', 1000, 2300, { first: 90, end: 128, above: 90 * 23, below: 872 * 23 }],
		['at the end no spacer after', 200, 200 * 23, { first: 190, end: 200, above: 190 * 23, below: 0 }]
	])('%s', async (_, n, s, expected) => {
		const { rowWindow } = await import('./databaseBrowser');
		expect(rowWindow(n, s, 400, 23)).toEqual(expected);
	});

	// Stored times are UTC; the cell shows the local wall clock (the runs' zone is Berlin),
	// through both nights the clocks change.
	it.each([
		['a text without a zone, read as UTC', '2026-03-04T05:06:00', '2026-03-04 06:06'],
		['the last minute before summer time', '2026-03-29T00:59:00+00:00', '2026-03-29 01:59'],
		['the first minute of summer time', '2026-03-29T01:00:00+00:00', '2026-03-29 03:00'],
		['the repeated hour, first time', '2026-10-25T00:30:00+00:00', '2026-10-25 02:30'],
		['the repeated hour, second time', '2026-10-25T01:30:00Z', '2026-10-25 02:30'],
		['late evening UTC is the next local day', '2026-06-30T22:30:00+00:00', '2026-07-01 00:30'],
		['a text with another offset', '2026-01-01T23:30:00-05:00', '2026-01-02 05:30']
	])('time cell: %s', async (_, text, shown) => {
		const { timeCell } = await import('./databaseBrowser');
		expect(timeCell(text)).toBe(shown);
	});

	it('cell texts', async () => {
		const m = await import('./databaseBrowser');
		expect([m.idCell(0), m.idCell(9), m.idCell(99_999)]).toEqual(['1', '10', '100000']);
		expect([m.hashCell('0123456789abcdef'), m.hashCell(null)]).toEqual(['01234567', '—']);
		expect([m.timeCell(null), m.timeCell('nonsense')]).toEqual(['—', '—']);
		expect([m.suggestionCell({ artist: 'A', title: 'T' }), m.suggestionCell({ artist: null, title: 'T' }), m.suggestionCell(undefined)]).toEqual(['A — T', 'T', '']);
		expect([m.rowName(row('/m/x.mp3', { artist: 'A' })), m.rowName(row('/m/x.mp3'))]).toEqual(['A', 'x.mp3']);
		expect(m.mobileTitle(row('/m/x.mp3', { artist: 'A', title: 'T' }))).toBe('A – T');
		expect(m.backupName(new Date('2026-12-19T23:30:00Z'))).toBe('mavelin-stats-2026-12-19.db');
		expect(m.ratingsCsvName(new Date('2026-12-19T00:10:00+02:00'))).toBe('mavelin-ratings-2026-12-18.csv');
	});

	it('column widths: a stored width under the minimum or a broken entry takes the default', async () => {
		const { loadWidths, saveWidths, COL_WIDTHS_KEY } = await import('./databaseBrowser');
		// 50 was once the stars' default, too narrow for five of them
		bridge.storage.set(COL_WIDTHS_KEY, JSON.stringify({ path: 79, artist: 300, title: 'x', rating: 50 }));
		const w = loadWidths();
		expect([w.path, w.artist, w.title, w.id, w.rating]).toEqual([280, 300, 170, 56, 84]);
		bridge.storage.set(COL_WIDTHS_KEY, '{broken');
		expect(loadWidths().artist).toBe(140);
		saveWidths({ ...w, hash: 120 });
		expect(JSON.parse(bridge.storage.get(COL_WIDTHS_KEY) ?? '{}').hash).toBe(120);
	});
});

describe('file-name fixes', () => {
	it.each([
		['/m/Song (2).mp3', 'Song', { name: 'Song (2).mp3', ext: 'mp3' }],
		['C:\\m\\a.b.flac', 'a b', { name: 'a.b.flac', ext: 'flac' }],
		['/m/.hidden', 'hidden', { name: '.hidden', ext: '' }],
		['/m/noext', 'clean', { name: 'noext', ext: '' }]
	])('rename of %s', async (path, stem, { name, ext }) => {
		const { buildRenameChanges, newName } = await import('./fileNameFixes');
		const [c] = buildRenameChanges([path], [stem]);
		expect(c).toEqual({ path, oldName: name, newStem: stem, ext });
		expect(newName(c)).toBe(`${stem}.${ext}`);
	});

	it('null answers make no rename change', async () => {
		const { buildRenameChanges } = await import('./fileNameFixes');
		expect(buildRenameChanges(['/a.mp3', '/b.mp3'], [null, ''])).toEqual([]);
	});

	it('tag changes: unchanged rows drop out, a missing artist keeps the stored one', async () => {
		const { buildTagChanges } = await import('./fileNameFixes');
		const rows = new Map([
			['/same', row('/same', { artist: 'A', title: 'T' })],
			['/title', row('/title', { artist: 'Kept', title: null })],
			['/noanalysis', row('/noanalysis')]
		]);
		const analysis = new Map([
			['/same', { artist: 'A', title: 'T' }],
			['/title', { artist: null, title: 'New' }],
			['/gone', { artist: 'X', title: 'Y' }]
		]);
		expect(buildTagChanges(['/same', '/gone', '/noanalysis', '/title'], rows, analysis)).toEqual([
			{ path: '/title', beforeArtist: 'Kept', beforeTitle: null, afterArtist: 'Kept', afterTitle: 'New' }
		]);
		expect(buildTagChanges(['/same'], rows, analysis)).toEqual([]);
	});

	it('tag changes: a name the file system made write "_" for a character is the stored name, not a new one', async () => {
		const { buildTagChanges } = await import('./fileNameFixes');
		// As a rename from the tags names these files; the name reads back what it could hold.
		const cases: { artist: string | null; title: string | null; read: { artist: string | null; title: string | null }; after?: { artist: string | null; title: string | null } }[] = [
			{ artist: 'AC/DC', title: 'Back in Black', read: { artist: 'AC_DC', title: 'Back in Black' } },
			{ artist: 'The Who', title: 'Who Are You?', read: { artist: 'The Who', title: 'Who Are You_' } },
			// A name without an artist reads its underscores as blanks.
			{ artist: 'The Who', title: 'Who Are You?', read: { artist: null, title: 'Who Are You' } },
			{ artist: 'A', title: 'Live: "Part 1"', read: { artist: null, title: 'Live   Part 1' } },
			// Real changes stay: underscores of the name itself, and another text altogether.
			{ artist: 'A', title: 'Song_Title', read: { artist: null, title: 'Song Title' }, after: { artist: 'A', title: 'Song Title' } },
			{ artist: 'AC/DC', title: 'T', read: { artist: 'ACDC', title: 'T' }, after: { artist: 'ACDC', title: 'T' } },
			{ artist: null, title: 'What?', read: { artist: 'X', title: 'What_' }, after: { artist: 'X', title: 'What?' } }
		];
		for (const c of cases) {
			const rows = new Map([['/p', row('/p', { artist: c.artist, title: c.title })]]);
			const got = buildTagChanges(['/p'], rows, new Map([['/p', c.read]]));
			expect(got, `${c.artist} / ${c.title}`).toEqual(
				c.after ? [{ path: '/p', beforeArtist: c.artist, beforeTitle: c.title, afterArtist: c.after.artist, afterTitle: c.after.title }] : []
			);
		}
	});

	it('a failing rename does not stop the others; the playlist follows each renamed file and shows its new name', async () => {
		const { renameFiles } = await import('./fileNameFixes');
		const ipc = await import('../shared/ipc');
		bridge.on('rename_track_to', ({ path, newStem }) => {
			if (path === '/m/b (2).mp3') throw 'Datei existiert bereits: b.mp3';
			return `/m/${newStem}.mp3`;
		});
		// Files without a title tag: the back end names them by their file names.
		bridge.on('get_metadata', ({ path }) => ({ path, title: String(path).slice(3, -4) }));
		const renamePath = vi.fn();
		const updateTrackMetadata = vi.fn();
		const seen: number[] = [];
		const epoch = get(ipc.statsEpoch);
		const changes = ['/m/a (2).mp3', '/m/b (2).mp3', '/m/c (2).mp3'].map((p) => ({ path: p, oldName: p.slice(3), newStem: p.slice(3, 4), ext: 'mp3' }));
		const p = await renameFiles(changes, (x) => seen.push(x.done), { renamePath, updateTrackMetadata });
		expect(p.done).toBe(2);
		expect(p.failures).toEqual(['b (2).mp3: Datei existiert bereits: b.mp3']);
		expect(seen).toEqual([1, 1, 2]);
		expect(renamePath.mock.calls).toEqual([
			['/m/a (2).mp3', '/m/a.mp3'],
			['/m/c (2).mp3', '/m/c.mp3']
		]);
		expect(updateTrackMetadata.mock.calls).toEqual([
			['/m/a.mp3', { path: '/m/a.mp3', title: 'a' }],
			['/m/c.mp3', { path: '/m/c.mp3', title: 'c' }]
		]);
		expect(get(ipc.statsEpoch)).toBe(epoch + 1);
	});

	it('tag writes send only artist and title, the rest null; the playlist shows what each written file now holds', async () => {
		const { writeTagChanges } = await import('./fileNameFixes');
		bridge.on('write_track_metadata', ({ path }) => {
			if (path === '/y.mp3') throw 'Schreibgeschützt';
			return null;
		});
		bridge.on('get_metadata', ({ path }) => ({ path, title: 'T', artist: 'A', album: 'Alb' }));
		const updateTrackMetadata = vi.fn();
		const change = (path: string) => ({ path, beforeArtist: null, beforeTitle: null, afterArtist: 'A', afterTitle: 'T' });
		const p = await writeTagChanges([change('/x.mp3'), change('/y.mp3')], () => {}, { updateTrackMetadata });
		expect(bridge.callsOf('write_track_metadata')[0]).toEqual({ path: '/x.mp3', title: 'T', artist: 'A', album: null, year: null, trackNumber: null, genre: null });
		expect(p.failures).toEqual(['y.mp3: Schreibgeschützt']);
		expect(updateTrackMetadata.mock.calls).toEqual([['/x.mp3', { path: '/x.mp3', title: 'T', artist: 'A', album: 'Alb' }]]);
	});

	it('a tag write leaves alone what the change keeps: the file may hold newer tags than the statistics', async () => {
		const { writeTagChanges } = await import('./fileNameFixes');
		bridge.on('write_track_metadata', () => null);
		bridge.on('get_metadata', ({ path }) => ({ path }));
		await writeTagChanges(
			[
				{ path: '/t.mp3', beforeArtist: 'Stale', beforeTitle: 'Old', afterArtist: 'Stale', afterTitle: 'New' },
				{ path: '/a.mp3', beforeArtist: null, beforeTitle: 'Same', afterArtist: 'Found', afterTitle: 'Same' }
			],
			() => {},
			{ updateTrackMetadata: vi.fn() }
		);
		expect(bridge.callsOf('write_track_metadata').map((c) => [c.path, c.title, c.artist])).toEqual([
			['/t.mp3', 'New', null],
			['/a.mp3', null, 'Found']
		]);
	});
});

// A triage chip and the header's box select thousands of rows at once, and the preview of
// their fixes drew a line per change before it could be read or confirmed.
describe('the preview of many fixes', () => {
	const n = 5000;
	const dialogs = [
		['FilenameSuggestionPreview', /<tr[\s>](?:(?!<\/tr>)[\s\S])*→/g, (i: number) => ({ path: `/m/${i}.mp3`, beforeArtist: null, beforeTitle: null, afterArtist: 'A', afterTitle: `T${i}` })],
		['RenameFilesDialog', /<li[\s>](?:(?!<\/li>)[\s\S])*→/g, (i: number) => ({ path: `/m/${i} (2).mp3`, oldName: `${i} (2).mp3`, newStem: `${i}`, ext: 'mp3' })]
	] as const;
	it.each(dialogs)('%s draws the first page of its changes and confirms them all', async (name, line, change) => {
		const { render } = await import('svelte/server');
		const { PAGE_START } = await import('$lib/shared/trackList');
		const { default: Dialog } = await import(`../components/database/${name}.svelte`);
		const changes = Array.from({ length: n }, (_, i) => change(i));
		const body = render(Dialog, { props: { changes, onCancel: () => {}, onConfirmed: () => {} } }).body.replace(/<!--[^>]*-->/g, '');
		expect(body.match(line)?.length).toBe(PAGE_START);
		expect(body).toMatch(/class="more[\s"]/);
		expect(body).toContain('Bestätigen (5.000)');
	});
});

describe('tool texts and suggestions', () => {
	it('the rated-export note', async () => {
		const { ratedExportNote } = await import('./databasePanel');
		expect(ratedExportNote({ newly_copied: 10, total: 12, pre_existing: 2, relinked: 1, missing_count: 1, suggested: 0 })).toBe(
			'✓ Export: 10 neu kopiert, 12 gesamt (2 waren schon im Ordner) · 1 verschobene wiedergefunden · 1 nicht auffindbar.'
		);
		expect(ratedExportNote({ newly_copied: 0, total: 0 })).toBe('✓ Export: 0 neu kopiert, 0 gesamt.');
	});

	it('the CSV import note counts errors only when there are some', async () => {
		const { csvImportNote } = await import('./databasePanel');
		expect(csvImportNote({ imported: 3, skipped: 1, errors: [] })).toBe('✓ CSV-Import: 3 übernommen, 1 übersprungen.');
		expect(csvImportNote({ imported: 3, skipped: 1, errors: ['a', 'b'] })).toBe('✓ CSV-Import: 3 übernommen, 1 übersprungen, 2 Fehler.');
	});

	// A search that finds the one track asked for is the common case: "1 / 1 hit".
	it.each([
		['en', 1, 1, '1 / 1 hit · 12ms'],
		['en', 0, 1, '0 / 1 hit · 12ms'],
		['en', 1, 3, '1 / 3 hits · 12ms'],
		['en', 1_234, 12_345, '1,234 / 12,345 hits · 12ms'],
		['de', 1, 1, '1 / 1 Treffer · 12ms'],
		['de', 1_234, 12_345, '1.234 / 12.345 Treffer · 12ms']
	] as const)('the counter in %s of %i shown of %i found', async (language, shown, total, text) => {
		const { hitsText } = await import('./databasePanel');
		const { translateIn } = await import('$lib/shared/i18n');
		expect(hitsText(shown, total, 12, (key, params) => translateIn(language, key, params))).toBe(text);
	});

	it('preselects from 0.70 and applies chosen tags per track in suggestion order', async () => {
		const { preselect, chosenItems, chipKey } = await import('./databasePanel');
		const list = [
			{ path: '/a', suggestions: [{ tag: 'rock', confidence: 0.69 }, { tag: 'live', confidence: 0.7 }, { tag: '80s', confidence: 0.95 }] },
			{ path: '/b', suggestions: [{ tag: 'jazz', confidence: 0.5 }] }
		];
		const chosen = preselect(list);
		expect([...chosen]).toEqual([chipKey('/a', 'live'), chipKey('/a', '80s')]);
		chosen.add(chipKey('/a', 'rock'));
		expect(chosenItems(list, chosen)).toEqual([{ path: '/a', tags: ['rock', 'live', '80s'] }]);
		expect(chosenItems(list, new Set())).toEqual([]);
	});
});

describe('the panel model', () => {
	const ROWS = [
		{ path: '/m/a.mp3', title: 'A', artist: 'X', rating: 4, play_count: 2, last_played: '2026-01-01 10:00:00', audio_hash: 'h1', rating_updated_at: '2026-01-03 10:00:00' },
		{ path: '/m/b.mp3', title: null, artist: null, rating: 0, play_count: 1, last_played: null, audio_hash: null, rating_updated_at: null }
	];
	function standard() {
		bridge.on('get_db_browser_rows', () => ROWS);
		bridge.on('get_metadata_triage_counts', () => ({ no_artist: 1, no_title: 1, junk: 0, copies: 2, parseable: 1 }));
		bridge.on('get_recent_metadata_changes', () => [{ id: 7, op: 'tag', path: '/m/a.mp3', undone: false }]);
		bridge.on('get_top_featured_artists', () => [{ name: 'Guest', count: 3 }]);
		bridge.on('analyze_filenames', ({ paths }) => (paths as string[]).map((p) => ({ artist: 'From', title: p })));
	}
	async function model(deps = {}) {
		const { createDatabasePanel } = await import('./databasePanel');
		const m = createDatabasePanel(deps);
		m.start();
		await settle();
		return m;
	}

	it('after a save in the tag dialog the rows load again, and the playlist and the player show the new tags', async () => {
		standard();
		const { createPlaylistStore } = await import('../playlist/playlistStore');
		const { meta } = await import('$lib/shared/testing/tracks');
		const playlist = createPlaylistStore();
		playlist.addTracks([meta('/m/a.mp3', { title: 'A' })]);
		bridge.on('get_metadata', ({ path }) => meta(String(path), { title: 'Neu' }));
		const m = await model({ playlist });
		const loads = bridge.callsOf('get_db_browser_rows').length;
		await m.saved('/m/a.mp3');
		expect(bridge.callsOf('get_db_browser_rows')).toHaveLength(loads + 1);
		expect(playlist.getState().tracks[0].title).toBe('Neu');
		m.destroy();
	});

	it('loads every row of the view, the counts, the newest change and the featured artists', async () => {
		standard();
		const m = await model();
		const s = get(m.state);
		expect(bridge.callsOf('get_db_browser_rows')).toEqual([{ limit: 4294967295, viewMode: 'all' }]);
		expect(bridge.callsOf('get_top_featured_artists')).toEqual([{ limit: 12 }]);
		expect(s.count).toBe(2);
		expect(s.triage.copies).toBe(2);
		expect(s.newestChange?.id).toBe(7);
		expect(s.featured).toEqual([{ name: 'Guest', count: 3 }]);
		expect(bridge.callsOf('analyze_filenames')).toEqual([]);
		m.setView('junk');
		await settle();
		expect(bridge.callsOf('analyze_filenames')).toEqual([{ paths: ['/m/a.mp3', '/m/b.mp3'] }]);
		expect(get(m.state).analysis.get('/m/b.mp3')).toEqual({ artist: 'From', title: '/m/b.mp3' });
		m.destroy();
	});

	// Over a long history the table's filter and sort take a good part of a second: run at
	// every change of the panel's state, each ticked row, tapped tag chip or note waited for them.
	it('filters and sorts the rows again only as the rows, the filter or the order change', async () => {
		standard();
		const m = await model();
		const lists: string[][] = [];
		const stop = m.shown.subscribe((rows) => lists.push(rows.map((r) => r.path)));
		m.toggleSelected('/m/a.mp3');
		m.setExportOpen(true);
		m.toggleChip('/m/a.mp3', 'Techno');
		expect(lists).toEqual([['/m/a.mp3', '/m/b.mp3']]);
		m.setFilter('x');
		m.sortBy('play_count');
		m.setFilter('');
		m.sortBy('play_count');
		expect(lists.slice(1)).toEqual([['/m/a.mp3'], ['/m/a.mp3'], ['/m/b.mp3', '/m/a.mp3'], ['/m/a.mp3', '/m/b.mp3']]);
		stop();
		m.destroy();
	});

	it('the newest load wins over an older answer that arrives later', async () => {
		standard();
		const answers: ((v: unknown) => void)[] = [];
		bridge.on('get_db_browser_rows', () => new Promise((r) => answers.push(r)));
		const m = await model();
		m.setView('rated');
		await settle();
		answers[1]([ROWS[0]]);
		await settle();
		answers[0](ROWS);
		await settle();
		expect(get(m.state).rows.map((r) => r.path)).toEqual(['/m/a.mp3']);
		m.destroy();
	});

	it('the featured chip clicked last filters the rows, whichever answer comes first', async () => {
		standard();
		const answers = new Map<string, (v: unknown) => void>();
		bridge.on('get_tracks_featuring', ({ name }) => new Promise((r) => answers.set(String(name), r)));
		const m = await model();
		void m.chooseFeatured('Slow');
		void m.chooseFeatured('Quick');
		await settle();
		answers.get('Quick')!(['/m/b.mp3']);
		await settle();
		answers.get('Slow')!(['/m/a.mp3']);
		await settle();
		expect([get(m.state).chosenFeatured, [...(get(m.state).featuredPaths ?? [])]]).toEqual(['Quick', ['/m/b.mp3']]);
		// the chosen chip clicked again clears the filter, and its late answer does not bring it back
		void m.chooseFeatured('Other');
		void m.chooseFeatured('Quick');
		await settle();
		answers.get('Other')!(['/m/a.mp3']);
		await settle();
		expect([get(m.state).chosenFeatured, get(m.state).featuredPaths]).toEqual([null, null]);
		m.destroy();
	});

	it('a rebuild of the featured index filters the chosen guest by the new index', async () => {
		standard();
		let index: Record<string, string[]> = { Simon: ['/m/a.mp3'] };
		bridge.on('get_tracks_featuring', ({ name }) => index[String(name)] ?? []);
		bridge.on('rebuild_featured_artists', () => {
			index = { Simon: ['/m/a.mp3', '/m/b.mp3'] };
			return 2;
		});
		const m = await model();
		await m.chooseFeatured('Simon');
		await m.rebuildFeatured();
		await settle();
		expect([get(m.state).chosenFeatured, [...(get(m.state).featuredPaths ?? [])]]).toEqual(['Simon', ['/m/a.mp3', '/m/b.mp3']]);
		m.destroy();
	});

	// A track of the chosen guest renamed in the file-name fix, found moved or purged: its
	// path in the filter was the old one, so it vanished from the guest's list, and the chips
	// went on counting tracks the index no longer holds.
	it('after an edit the chips and the tracks of the chosen guest follow the index', async () => {
		standard();
		let index: Record<string, string[]> = { Simon: ['/m/a.mp3'] };
		let top = [{ name: 'Simon', count: 2 }];
		bridge.on('get_top_featured_artists', () => top);
		bridge.on('get_tracks_featuring', ({ name }) => index[String(name)] ?? []);
		const m = await model();
		await m.chooseFeatured('Simon');
		index = { Simon: ['/m/b.mp3'] };
		top = [{ name: 'Simon', count: 1 }];
		await m.fixesDone();
		await settle();
		const s = get(m.state);
		expect([s.chosenFeatured, [...(s.featuredPaths ?? [])], s.featured]).toEqual(['Simon', ['/m/b.mp3'], top]);
		m.destroy();
	});

	it('a failed load shows the error and an empty table without the empty-database text', async () => {
		standard();
		bridge.on('get_db_browser_rows', () => {
			throw 'Failed to get db browser rows: locked';
		});
		const m = await model();
		const s = get(m.state);
		expect([s.error, s.rows.length, s.loaded]).toEqual(['Failed to get db browser rows: locked', 0, false]);
		m.destroy();
	});

	it('a view change drops a sort by the time column the new view does not show, and the selection', async () => {
		standard();
		const m = await model();
		m.sortBy('last_played');
		m.setView('rated');
		expect(get(m.state).sortKey).toBeNull();
		m.sortBy('rating_updated_at');
		m.toggleSelected('/m/a.mp3');
		m.setView('all');
		expect([get(m.state).sortKey, get(m.state).selection]).toEqual([null, []]);
		m.sortBy('rating');
		m.setView('hashed');
		expect(get(m.state).sortKey).toBe('rating');
		m.destroy();
	});

	it('undoing the newest change when it is a rename takes the playlist back to the old name', async () => {
		standard();
		bridge.on('get_recent_metadata_changes', () => [
			{ id: 9, op: 'rename', path: '/m/new.mp3', old_value: '/m/old.mp3', new_value: '/m/new.mp3', undone: false }
		]);
		bridge.on('undo_metadata_change', () => null);
		// A file without a title tag goes by its name: the old one again.
		bridge.on('get_metadata', ({ path }) => ({ path, title: String(path).slice(3, -4) }));
		const { createPlaylistStore } = await import('../playlist/playlistStore');
		const { rowTrack } = await import('./databaseBrowser');
		const playlist = createPlaylistStore();
		playlist.addTracks([rowTrack(row('/m/new.mp3', { title: 'new' }))]);
		const m = await model({ playlist });
		await m.undo();
		expect(bridge.callsOf('undo_metadata_change')).toEqual([{ id: 9 }]);
		expect(playlist.getState().tracks.map((t) => [t.path, t.title])).toEqual([['/m/old.mp3', 'old']]);
		m.destroy();
	});

	it('undo takes back the change logged last, also when another view logged it after the panel read the log', async () => {
		standard();
		bridge.on('undo_metadata_change', () => null);
		const m = await model();
		expect(get(m.state).newestChange?.id).toBe(7);
		bridge.on('get_recent_metadata_changes', () => [{ id: 8, op: 'tag', path: '/m/b.mp3', undone: false }]);
		await m.undo();
		expect(bridge.callsOf('undo_metadata_change')).toEqual([{ id: 8 }]);
		// nothing is left to take back when the last change is undone already
		bridge.on('get_recent_metadata_changes', () => [{ id: 8, op: 'tag', path: '/m/b.mp3', undone: true }]);
		await m.undo();
		expect(bridge.callsOf('undo_metadata_change')).toEqual([{ id: 8 }]);
		m.destroy();
	});

	it('a failed undo keeps its error in the note after the reload and leaves the playlist alone', async () => {
		standard();
		bridge.on('get_recent_metadata_changes', () => [
			{ id: 9, op: 'rename', path: '/m/new.mp3', old_value: '/m/old.mp3', new_value: '/m/new.mp3', undone: false }
		]);
		bridge.on('undo_metadata_change', () => {
			throw 'Zurück-Umbenennen fehlgeschlagen: Datei existiert bereits';
		});
		const { createPlaylistStore } = await import('../playlist/playlistStore');
		const { rowTrack } = await import('./databaseBrowser');
		const playlist = createPlaylistStore();
		playlist.addTracks([rowTrack(row('/m/new.mp3'))]);
		const m = await model({ playlist });
		await m.undo();
		await settle();
		const s = get(m.state);
		expect(s.error).toBe('Zurück-Umbenennen fehlgeschlagen: Datei existiert bereits');
		expect(s.newestChange?.id).toBe(9);
		expect(playlist.getState().tracks.map((t) => t.path)).toEqual(['/m/new.mp3']);
		m.destroy();
	});

	it('a second click on undo while the first runs undoes nothing more', async () => {
		standard();
		const answers: ((v: unknown) => void)[] = [];
		bridge.on('undo_metadata_change', () => new Promise((r) => answers.push(r)));
		const m = await model();
		const first = m.undo();
		await settle();
		const second = m.undo();
		await settle();
		for (const a of answers) a(null);
		await Promise.all([first, second]);
		expect(bridge.callsOf('undo_metadata_change')).toEqual([{ id: 7 }]);
		m.destroy();
	});

	it('a burst of statistics changes reloads once, 350 ms after the last', async () => {
		standard();
		vi.useFakeTimers();
		const ipc = await import('../shared/ipc');
		const m = await model();
		const before = bridge.callsOf('get_db_browser_rows').length;
		ipc.bumpStatsEpoch();
		vi.advanceTimersByTime(200);
		ipc.bumpStatsEpoch();
		vi.advanceTimersByTime(349);
		expect(bridge.callsOf('get_db_browser_rows').length).toBe(before);
		vi.advanceTimersByTime(1);
		await settle();
		expect(bridge.callsOf('get_db_browser_rows').length).toBe(before + 1);
		m.destroy();
	});

	it('a purge elsewhere takes its rows out of the selection, the counts and the undo', async () => {
		standard();
		const ipc = await import('../shared/ipc');
		const m = await model();
		m.toggleSelected('/m/a.mp3');
		m.toggleSelected('/m/b.mp3');
		expect(get(m.state).newestChange?.id).toBe(7);
		// The duplicate finder purged /m/a.mp3, and its logged change with it.
		bridge.on('get_db_browser_rows', () => ROWS.slice(1));
		bridge.on('get_metadata_triage_counts', () => ({ no_artist: 1, no_title: 1, junk: 0, copies: 0, parseable: 1 }));
		bridge.on('get_recent_metadata_changes', () => []);
		vi.useFakeTimers();
		ipc.bumpStatsEpoch();
		vi.advanceTimersByTime(350);
		vi.useRealTimers();
		await settle();
		const x = get(m.state);
		expect(x.selection).toEqual(['/m/b.mp3']);
		expect(x.triage.copies).toBe(0);
		expect(x.newestChange).toBeNull();
		m.destroy();
	});

	it('shows the counts and the newest change of the latest of two reloads when the earlier one answers last', async () => {
		standard();
		const m = await model();
		const triage: ((v: unknown) => void)[] = [];
		const changes: ((v: unknown) => void)[] = [];
		bridge.on('get_metadata_triage_counts', () => new Promise((r) => triage.push(r)));
		bridge.on('get_recent_metadata_changes', () => new Promise((r) => changes.push(r)));
		// a purge elsewhere, then at once a tag saved here: the second reload reads the newer store
		const first = m.reloadAll();
		const second = m.reloadAll();
		await vi.waitFor(() => expect([triage.length, changes.length]).toEqual([2, 2]));
		triage[1]({ no_artist: 0, no_title: 0, junk: 0, copies: 0, parseable: 0 });
		changes[1]([{ id: 8, op: 'tag', path: '/m/b.mp3', undone: false }]);
		await second;
		triage[0]({ no_artist: 1, no_title: 1, junk: 0, copies: 2, parseable: 1 });
		changes[0]([{ id: 7, op: 'tag', path: '/m/a.mp3', undone: false }]);
		await first;
		const x = get(m.state);
		expect([x.triage.copies, x.triage.no_artist, x.newestChange?.id]).toEqual([0, 0, 8]);
		m.destroy();
	});

	it('a file found by hash or fingerprint plays at once under its new path; one found by name waits for the accept', async () => {
		standard();
		const playAt = vi.fn(async () => {});
		bridge.on('get_metadata', ({ path }) => {
			if (String(path).startsWith('/old')) throw 'Failed to open file';
			return { path, title: 'A', artist: 'X' };
		});
		bridge.on('locate_moved_track', ({ path }) =>
			path === '/old/h.mp3'
				? { old_path: path, new_path: '/new/h.mp3', method: 'hash' }
				: path === '/old/n.mp3'
					? { old_path: path, new_path: '/new/n.mp3', method: 'name' }
					: path === '/old/track01.mp3'
						? { old_path: path, new_path: '/new/Artist - Song.mp3', method: 'fingerprint' }
						: null
		);
		bridge.on('relink_moved_tracks', ({ pairs }) => (pairs as unknown[]).length);
		const { playlistStore } = await import('../playlist/playlistStore');
		const m = await model({ playAt });

		await m.playRow({ path: '/old/h.mp3', artist: 'X', title: 'Hit' });
		const idx = playlistStore.getState().tracks.findIndex((t) => t.path === '/new/h.mp3');
		expect(idx).toBeGreaterThanOrEqual(0);
		expect(playAt).toHaveBeenLastCalledWith(idx);
		expect(get(m.state).ok).toBe('✓ „X — Hit" wurde verschoben — gefunden unter /new/h.mp3; Bewertung übernommen.');

		playAt.mockClear();
		await m.playRow({ path: '/old/n.mp3', artist: null, title: null });
		expect(playAt).not.toHaveBeenCalled();
		expect(get(m.state).candidate?.new_path).toBe('/new/n.mp3');
		expect(get(m.state).banner).toContain('„n.mp3" liegt nicht mehr am gespeicherten Ort.');
		await m.acceptCandidate();
		expect(bridge.callsOf('relink_moved_tracks')).toEqual([{ pairs: [{ old_path: '/old/n.mp3', new_path: '/new/n.mp3' }] }]);
		expect(playAt).toHaveBeenCalledTimes(1);
		expect(get(m.state).banner).toBeNull();

		// Its sound is as sure as a hash, under whatever name: relinked and played, not offered
		// as a guess "of the same name and length".
		playAt.mockClear();
		await m.playRow({ path: '/old/track01.mp3', artist: 'X', title: 'Song' });
		expect(bridge.callsOf('relink_moved_tracks').at(-1)).toEqual({ pairs: [{ old_path: '/old/track01.mp3', new_path: '/new/Artist - Song.mp3' }] });
		const moved = playlistStore.getState().tracks.findIndex((t) => t.path === '/new/Artist - Song.mp3');
		expect(moved).toBeGreaterThanOrEqual(0);
		expect(playAt).toHaveBeenLastCalledWith(moved);
		expect(get(m.state).candidate).toBeNull();
		expect(get(m.state).ok).toBe('✓ „X — Song" wurde verschoben — gefunden unter /new/Artist - Song.mp3; Bewertung übernommen.');

		await m.playRow({ path: '/old/x.mp3', artist: null, title: null });
		expect(get(m.state).banner).toMatch(/^„x\.mp3" lässt sich nicht laden: Failed to open file\./);
		m.destroy();
	});

	// The back end answers a pair it could not move with a count of 0, not an error: the
	// accept played the file as if its rating had come along.
	it('an accepted candidate that the back end could not relink is told, not played', async () => {
		standard();
		const playAt = vi.fn(async () => {});
		bridge.on('get_metadata', ({ path }) => {
			if (String(path).startsWith('/old')) throw 'Failed to open file';
			return { path, title: 'A', artist: 'X' };
		});
		bridge.on('locate_moved_track', ({ path }) => ({ old_path: path, new_path: '/new/n.mp3', method: 'name' }));
		bridge.on('relink_moved_tracks', () => 0);
		const m = await model({ playAt });
		await m.playRow({ path: '/old/n.mp3', artist: null, title: null });
		await m.acceptCandidate();
		expect(bridge.callsOf('relink_moved_tracks')).toHaveLength(1);
		expect(playAt).not.toHaveBeenCalled();
		expect(get(m.state).banner).toBe('1 Titel konnte nicht neu verknüpft werden — Bewertungen und Wiedergaben bleiben beim alten Pfad.');
		m.destroy();
	});

	// The statistics panel and the panels of other windows read again on the epoch: an edit
	// made here that leaves it alone leaves them showing split plays or names gone.
	it.each([
		['merging duplicates', async (m: Awaited<ReturnType<typeof model>>) => m.mergeDuplicates()],
		['undoing the newest change', async (m: Awaited<ReturnType<typeof model>>) => m.undo()],
		['playing a row whose file was found by hash', async (m: Awaited<ReturnType<typeof model>>) => m.playRow({ path: '/old/h.mp3', artist: 'X', title: 'Hit' })],
		[
			'accepting a relocation candidate',
			async (m: Awaited<ReturnType<typeof model>>) => {
				await m.playRow({ path: '/old/n.mp3', artist: null, title: null });
				await m.acceptCandidate();
			}
		]
	])('%s tells the other statistics views and counts the views again', async (_, act) => {
		standard();
		bridge.on('merge_duplicate_tracks', () => 2);
		bridge.on('undo_metadata_change', () => null);
		bridge.on('get_metadata', ({ path }) => {
			if (String(path).startsWith('/old')) throw 'Failed to open file';
			return { path, title: 'A', artist: 'X' };
		});
		bridge.on('locate_moved_track', ({ path }) => ({ old_path: path, new_path: String(path).replace('/old', '/new'), method: path === '/old/h.mp3' ? 'hash' : 'name' }));
		bridge.on('relink_moved_tracks', ({ pairs }) => (pairs as unknown[]).length);
		const confirmMod = await import('../shared/confirm');
		const unsub = confirmMod.confirmRequest.subscribe((r) => r && queueMicrotask(() => confirmMod.resolveConfirm(true)));
		const ipc = await import('../shared/ipc');
		const m = await model({ playAt: async () => {} });
		const epochs: number[] = [];
		const stop = ipc.statsEpoch.subscribe((n) => epochs.push(n));
		const counted = bridge.callsOf('get_metadata_triage_counts').length;
		await act(m);
		await settle();
		stop();
		unsub();
		expect(epochs.length).toBeGreaterThan(1);
		// rows went away or took other names: the counts beside the views follow at once
		expect(bridge.callsOf('get_metadata_triage_counts').length).toBeGreaterThan(counted);
		m.destroy();
	});

	it.each([
		['a pass under way', 'Fingerprint-Berechnung läuft bereits.', 'Fingerprinting is already running.'],
		[
			'the library missing',
			'Fingerabdrücke nicht neu berechnet: Chromaprint not available (libchromaprint.so.1: cannot open shared object file: No such file or directory)',
			'Fingerprints not recomputed: Chromaprint not available (libchromaprint.so.1: cannot open shared object file: No such file or directory)'
		]
	])('a refused fingerprint rebuild (%s) is told in the language shown', async (_, refusal, shown) => {
		standard();
		bridge.on('fingerprint_rebuild', () => {
			throw refusal;
		});
		const toast = await import('../shared/toast');
		const error = vi.spyOn(toast.toast, 'error');
		const confirmMod = await import('../shared/confirm');
		const unsub = confirmMod.confirmRequest.subscribe((r) => r && queueMicrotask(() => confirmMod.resolveConfirm(true)));
		const { lang } = await import('../shared/i18n');
		lang.set('en');
		const m = await model();
		await m.rebuildFingerprints();
		unsub();
		expect(error).toHaveBeenLastCalledWith(shown);
		m.destroy();
	});

	it('"An Queue" reports how many rows were really added', async () => {
		standard();
		const toast = await import('../shared/toast');
		const success = vi.spyOn(toast.toast, 'success');
		const { playlistStore } = await import('../playlist/playlistStore');
		const { rowTrack } = await import('./databaseBrowser');
		const m = await model();
		const rows = get(m.state).rows;
		playlistStore.addTracks([rowTrack(rows[0])]);
		m.queueShown(rows);
		expect(success).toHaveBeenLastCalledWith('✓ 1 neuer Track an Queue angehängt (von 2 gefilterte).');
		// English agrees with the count: one new track is no "tracks"
		const { lang } = await import('../shared/i18n');
		lang.set('en');
		playlistStore.removeTracks([playlistStore.getState().tracks.length - 1]);
		m.queueShown(rows);
		expect(success).toHaveBeenLastCalledWith('✓ 1 new track appended to the queue (of 2 filtered).');
		m.destroy();
	});

	// The playlist keeps its own stars: without being told, it went on showing the ratings of
	// before the import until it was loaded again.
	it('ratings set by a CSV import reach the playlist, the unchanged ones untold', async () => {
		standard();
		vi.doMock('../shared/pickers', () => ({ openFile: async () => '/x/ratings.csv', saveFile: async () => null, pickFolder: async () => null }));
		const stored: Record<string, number> = { '/m/a.mp3': 0, '/m/b.mp3': 2 };
		bridge.on('get_track_stats_batch', ({ paths }) =>
			Object.fromEntries((paths as string[]).filter((p) => p in stored).map((p) => [p, [1, stored[p], null, 0, 0, 0, 0]]))
		);
		bridge.on('import_ratings_csv', () => {
			stored['/m/a.mp3'] = 4;
			return { imported: 1, skipped: 1, errors: [] };
		});
		const { createPlaylistStore } = await import('../playlist/playlistStore');
		const { rowTrack } = await import('./databaseBrowser');
		const { onRatingChange } = await import('../shared/ipc');
		const playlist = createPlaylistStore();
		playlist.addTracks([rowTrack(row('/m/a.mp3')), rowTrack(row('/m/b.mp3')), rowTrack(row('/m/c.mp3'))]);
		await settle();
		expect(playlist.getState().tracks.map((t) => t.stats?.rating ?? 0)).toEqual([0, 2, 0]);
		const told: string[] = [];
		const stop = onRatingChange((r) => told.push(`${r.path}:${r.rating}`), { held: false });
		const m = await model({ playlist });
		await m.importCsv();
		await settle();
		expect(get(m.state).ok).toBe('✓ CSV-Import: 1 übernommen, 1 übersprungen.');
		expect(playlist.getState().tracks.map((t) => t.stats?.rating ?? 0)).toEqual([4, 2, 0]);
		expect(told).toEqual(['/m/a.mp3:4']);
		stop();
		m.destroy();
	});

	// A CSV of thousands of ratings for a long playlist: each rating was a change of its own,
	// which went through the whole list and had it drawn again, for seconds.
	it('ratings set by a CSV import reach the playlist as one change', async () => {
		standard();
		vi.doMock('../shared/pickers', () => ({ openFile: async () => '/x/ratings.csv', saveFile: async () => null, pickFolder: async () => null }));
		const paths = Array.from({ length: 2000 }, (_, i) => `/m/${i}.mp3`);
		const stored = new Map(paths.map((p) => [p, 0]));
		bridge.on('get_track_stats_batch', ({ paths: asked }) => Object.fromEntries((asked as string[]).map((p) => [p, [1, stored.get(p) ?? 0, null, 0, 0, 0, 0]])));
		bridge.on('import_ratings_csv', () => {
			paths.forEach((p, i) => i % 2 === 0 && stored.set(p, 1 + (i % 5)));
			return { imported: 1000, skipped: 0, errors: [] };
		});
		const { createPlaylistStore } = await import('../playlist/playlistStore');
		const { meta } = await import('$lib/shared/testing/tracks');
		const { onRatingChange } = await import('../shared/ipc');
		const playlist = createPlaylistStore();
		playlist.setPersistence(false);
		playlist.addTracks(paths.map((p) => meta(p)));
		await settle();
		const told: string[] = [];
		const stopTold = onRatingChange((r) => told.push(`${r.path}:${r.rating}`), { held: false });
		const m = await model({ playlist });
		let changes = -1;
		const stops = [playlist.tracks.subscribe(() => void changes++), stopTold];
		await m.importCsv();
		await settle();
		stops.forEach((stop) => stop());
		expect(playlist.getState().tracks.map((t) => t.stats?.rating ?? 0)).toEqual(paths.map((p) => stored.get(p)));
		expect(changes).toBe(1);
		// each rating is still told on its own to those that follow them one by one
		expect(told).toEqual(paths.filter((_, i) => i % 2 === 0).map((p) => `${p}:${stored.get(p)}`));
		m.destroy();
	});

	// The library's rows learn of stars only from a rating told for a path: those of tracks in
	// no playlist, unrated before the import, went on showing none until the panel was opened
	// anew.
	it('ratings set by a CSV import reach the library rows of tracks in no playlist', async () => {
		standard();
		vi.doMock('../shared/pickers', () => ({ openFile: async () => '/x/ratings.csv', saveFile: async () => null, pickFolder: async () => null }));
		const stored: Record<string, number> = { '/m/x.mp3': 0, '/m/y.mp3': 3 };
		bridge.on('get_track_stats_batch', ({ paths }) => Object.fromEntries((paths as string[]).map((p) => [p, [1, stored[p] ?? 0, null, 0, 0, 0, 0]])));
		bridge.on('import_ratings_csv', () => {
			stored['/m/x.mp3'] = 5;
			return { imported: 1, skipped: 0, errors: [] };
		});
		const { createPlaylistStore } = await import('../playlist/playlistStore');
		const { followRatingChanges, followStatsChanges, RATINGS_RELOAD_DELAY_MS } = await import('../library/library');
		let shown: Record<string, number> = { '/m/x.mp3': 0, '/m/y.mp3': 3 };
		const stops = [followRatingChanges(() => shown, (r) => (shown = r)), followStatsChanges(() => shown, (r) => (shown = r))];
		const m = await model({ playlist: createPlaylistStore() });
		vi.useFakeTimers();
		try {
			await m.importCsv();
			await vi.advanceTimersByTimeAsync(RATINGS_RELOAD_DELAY_MS);
			await vi.waitFor(() => expect(shown).toEqual({ '/m/x.mp3': 5, '/m/y.mp3': 3 }));
		} finally {
			vi.useRealTimers();
			stops.forEach((stop) => stop());
			m.destroy();
		}
	});

	// The list of files left out belongs to one export: under the error of a later one that
	// failed (a full stick), it named files as not found that had been found again since.
	it('a failed rated export shows no files left out by the export before it', async () => {
		standard();
		vi.doMock('../shared/pickers', () => ({ openFile: async () => null, saveFile: async () => null, pickFolder: async () => '/media/stick' }));
		let full = false;
		bridge.on('export_rated_tracks_to_folder', () => {
			if (full) throw 'Failed to copy /m/a.mp3: No space left on device';
			return { total: 3, newly_copied: 3, pre_existing: 0, relinked: 0, missing: ['X — Gone', '/m/old.mp3'], missing_count: 2, suggested: 0 };
		});
		const m = await model();
		await m.exportRated();
		expect(get(m.state)).toMatchObject({ missing: ['X — Gone', '/m/old.mp3'], missingCount: 2 });
		full = true;
		await m.exportRated();
		expect(get(m.state)).toMatchObject({ ok: null, missing: [], missingCount: 0 });
		expect(get(m.state).error).toContain('No space left on device');
		m.destroy();
	});

	it('a restore keeps the file buttons disabled and restarts 800 ms later; a failure frees them', async () => {
		standard();
		vi.doMock('../shared/pickers', () => ({ openFile: async () => '/backup/s.db', saveFile: async () => '/x/stats.db', pickFolder: async () => null }));
		const confirmMod = await import('../shared/confirm');
		let fail = true;
		bridge.on('import_database', () => {
			if (fail) throw 'Datei ist keine SQLite-Datenbank.';
			return null;
		});
		bridge.on('restart_app', () => null);
		const m = await model();
		const unsub = confirmMod.confirmRequest.subscribe((r) => r && queueMicrotask(() => confirmMod.resolveConfirm(true)));

		await m.restore();
		expect(get(m.state).error).toBe('Import fehlgeschlagen: Datei ist keine SQLite-Datenbank.');
		expect(get(m.state).busy.file).toBe(false);

		fail = false;
		vi.useFakeTimers();
		await m.restore();
		expect(get(m.state).ok).toBe('✓ DB importiert — App startet neu…');
		expect(get(m.state).busy.file).toBe(true);
		vi.advanceTimersByTime(799);
		expect(bridge.callsOf('restart_app')).toEqual([]);
		vi.advanceTimersByTime(1);
		await settle();
		expect(bridge.callsOf('restart_app')).toHaveLength(1);
		await m.backup();
		expect(bridge.callsOf('export_database')).toEqual([]);
		expect(get(m.state).busy.file).toBe(true);
		unsub();
		m.destroy();
	});

	it('the file-name fixes of the selection: analysis only for unknown paths, failures in the error note', async () => {
		standard();
		bridge.on('get_db_browser_rows', () => ROWS);
		const m = await model();
		m.toggleSelected('/m/b.mp3');
		m.toggleSelected('/m/a.mp3');
		const tags = await m.prepareTagChanges();
		expect(bridge.callsOf('analyze_filenames')).toEqual([{ paths: ['/m/b.mp3', '/m/a.mp3'] }]);
		expect(tags?.map((c) => c.path)).toEqual(['/m/b.mp3', '/m/a.mp3']);
		await m.prepareTagChanges();
		expect(bridge.callsOf('analyze_filenames')).toHaveLength(1);

		bridge.on('clean_filenames', () => {
			throw 'boom';
		});
		expect(await m.prepareRenameChanges()).toBeNull();
		expect(get(m.state).error).toBe('Bereinigung fehlgeschlagen: boom');
		m.destroy();
	});

	it('a second click while a fix preview is prepared opens no second, late one', async () => {
		standard();
		const m = await model();
		m.toggleSelected('/m/a.mp3');
		const waiting: ((v: unknown) => void)[] = [];
		const finish = (v: unknown) => waiting.forEach((r) => r(v));
		bridge.on('clean_filenames', () => new Promise((r) => waiting.push(r)));
		const first = m.prepareRenameChanges();
		await settle();
		const second = m.prepareRenameChanges();
		const tags = m.prepareTagChanges();
		await settle();
		finish(['Neu']);
		expect((await first)?.map((c) => c.newStem)).toEqual(['Neu']);
		expect([await second, await tags]).toEqual([null, null]);
		expect(bridge.callsOf('clean_filenames')).toHaveLength(1);
		expect(get(m.state).error).toBeNull();
		// Once it is answered, the next click prepares again.
		bridge.on('clean_filenames', () => ['Neu']);
		expect(await m.prepareRenameChanges()).not.toBeNull();
		m.destroy();
	});

	describe('the tag suggestions sheet', () => {
		const LIST = [
			{ path: '/m/a.mp3', artist: 'X', title: 'A', suggestions: [{ tag: 'Techno', facet: 'Genre', confidence: 0.8, reason: 'Discogs: techno' }] },
			{ path: '/m/b.mp3', artist: null, title: null, suggestions: [{ tag: '80er', facet: 'Ära', confidence: 0.9, reason: 'Jahr 1987' }] }
		];

		it('a failed load says so in the sheet, not that there is nothing to suggest; opening again clears it', async () => {
			standard();
			bridge.on('suggest_tags_batch', () => Promise.reject('Database lock poisoned'));
			const m = await model();
			await m.openSuggestions();
			expect(get(m.state).suggestionsError).toBe('Database lock poisoned');
			const { render } = await import('svelte/server');
			const { default: Sheet } = await import('../components/database/TagSuggestions.svelte');
			const failed = render(Sheet, { props: { model: m, mobile: false } }).body;
			expect(failed).toContain('Vorschläge konnten nicht geladen werden: Database lock poisoned');
			expect(failed).not.toContain('Keine Vorschläge für bewertete Titel.');
			bridge.on('suggest_tags_batch', () => []);
			await m.openSuggestions();
			expect(get(m.state).suggestionsError).toBeNull();
			expect(render(Sheet, { props: { model: m, mobile: false } }).body).toContain('Keine Vorschläge für bewertete Titel.');
			m.destroy();
		});

		// Every chip read "Techno, toggle button": which track it tags and why it is offered were
		// on the page beside it, or in a tooltip, where a screen reader does not look.
		it('has each chip say which track it tags and why', async () => {
			standard();
			bridge.on('suggest_tags_batch', () => LIST);
			const m = await model();
			await m.openSuggestions();
			const { render } = await import('svelte/server');
			const { default: Sheet } = await import('../components/database/TagSuggestions.svelte');
			const body = render(Sheet, { props: { model: m, mobile: false } }).body.replace(/<!--[^>]*-->/g, '');
			const chips = [...body.matchAll(/<button[^>]*class="chip[^"]*"[^>]*>([^<]*)<\/button>/g)].map((c) => [c[1].trim(), describedBy(body, c[0]).join(' | ')]);
			// the name stays the tag
			expect(chips).toEqual([
				['Techno', 'X – A | Discogs: techno · 80 %'],
				['80er', 'b.mp3 | Jahr 1987 · 90 %']
			]);
			m.destroy();
		});

		it('heads a track by artist and title only when both show something, else by its file', async () => {
			standard();
			const one = (path: string, artist: string | null, title: string | null) => ({ ...LIST[0], path, artist, title });
			bridge.on('suggest_tags_batch', () => [
				one('/m/a.mp3', ' X ', ' A '),
				one('/m/c.mp3', 'X', ' \u200b'),
				one('/m/d.mp3', '\ufeff', 'A'),
				one('/m/e.mp3', null, 'A')
			]);
			const m = await model();
			await m.openSuggestions();
			const { render } = await import('svelte/server');
			const { default: Sheet } = await import('../components/database/TagSuggestions.svelte');
			const body = render(Sheet, { props: { model: m, mobile: false } }).body.replace(/<!--[^>]*-->/g, '');
			expect([...body.matchAll(/<b id="[^"]*-track-\d+"[^>]*>(.*?)<\/b>/g)].map((h) => h[1])).toEqual(['X – A', 'c.mp3', 'd.mp3', 'e.mp3']);
			m.destroy();
		});

		// The batch takes up to 5000 rated tracks, each with its chips: the sheet drew them all
		// before it showed anything, and again with every chip tapped.
		it('draws the first page of thousands of tracks and applies the chosen tags of all', async () => {
			standard();
			const n = 5000;
			bridge.on('suggest_tags_batch', () => Array.from({ length: n }, (_, i) => ({ ...LIST[0], path: `/m/${i}.mp3`, title: `T${i}` })));
			const m = await model();
			await m.openSuggestions();
			const { render } = await import('svelte/server');
			const { PAGE_START } = await import('$lib/shared/trackList');
			const { default: Sheet } = await import('../components/database/TagSuggestions.svelte');
			for (const mobile of [false, true]) {
				const body = render(Sheet, { props: { model: m, mobile } }).body.replace(/<!--[^>]*-->/g, '');
				expect(body.match(/<div class="track[\s"]/g)?.length).toBe(PAGE_START);
				expect(body).toMatch(/class="more[\s"]/);
				expect(body).toContain('5.000 Tags auf 5.000 Titeln anwenden');
			}
			m.destroy();
		});

		it('opened again, it shows nothing of the last list while the new one loads', async () => {
			standard();
			bridge.on('suggest_tags_batch', () => LIST);
			const m = await model();
			await m.openSuggestions();
			expect(get(m.state).chosenTags.size).toBe(2);
			m.closeSuggestions();
			let answer: (v: unknown) => void = () => {};
			bridge.on('suggest_tags_batch', () => new Promise((r) => (answer = r)));
			const opening = m.openSuggestions();
			await settle();
			const s = get(m.state);
			expect([s.tagsOpen, s.busy.tags, s.suggestions, s.chosenTags.size]).toEqual([true, true, [], 0]);
			answer([LIST[1]]);
			await opening;
			expect(get(m.state).suggestions.map((t) => t.path)).toEqual(['/m/b.mp3']);
			m.destroy();
		});

		// The tracks are a count of their own: the tags of a single track are set "auf 1 Titel",
		// "on 1 track", not "auf 1 Titeln", "on 1 tracks".
		it.each([
			['de', '1 Tag auf 1 Titel anwenden', '1 Tag auf 1 Titel gesetzt.', [LIST[0]]],
			['de', '2 Tags auf 2 Titeln anwenden', '2 Tags auf 2 Titeln gesetzt.', LIST],
			['en', 'Apply 1 tag to 1 track', '1 tag set on 1 track.', [LIST[0]]],
			['en', 'Apply 2 tags to 1 track', '2 tags set on 1 track.', [{ ...LIST[0], suggestions: [...LIST[0].suggestions, { ...LIST[1].suggestions[0] }] }]],
			['en', 'Apply 2 tags to 2 tracks', '2 tags set on 2 tracks.', LIST]
		] as const)('in %s: "%s"', async (language, button, notice, list) => {
			standard();
			const toast = await import('../shared/toast');
			const success = vi.spyOn(toast.toast, 'success');
			const { lang } = await import('../shared/i18n');
			bridge.on('suggest_tags_batch', () => list);
			const tags = list.reduce((n, t) => n + t.suggestions.length, 0);
			bridge.on('apply_tag_suggestions', () => tags);
			const m = await model();
			lang.set(language);
			try {
				await m.openSuggestions();
				const { render } = await import('svelte/server');
				const { default: Sheet } = await import('../components/database/TagSuggestions.svelte');
				const sheet = render(Sheet, { props: { model: m, mobile: false } }).body.replace(/<!--[^>]*-->/g, '');
				expect(sheet.match(/<button type="button" class="primary[^"]*"[^>]*>\s*([^<]*?)\s*<\/button>/)?.[1]).toBe(button);
				await m.applySuggestions();
				expect(success).toHaveBeenLastCalledWith(notice);
			} finally {
				lang.set('de');
				m.destroy();
			}
		});

		it.each([
			['stored', (): unknown => 2],
			['failing after the first track', (): unknown => Promise.reject('tag refused')]
		] as const)('after applying (%s) the playlist shows the tags stored for its tracks', async (_, answer) => {
			standard();
			const { createPlaylistStore } = await import('../playlist/playlistStore');
			const { meta } = await import('$lib/shared/testing/tracks');
			const { answerPlaylistReads } = await import('$lib/shared/testing/fakeBridge');
			answerPlaylistReads(bridge);
			const playlist = createPlaylistStore();
			playlist.addTracks([meta('/m/a.mp3', { title: 'A' }), meta('/m/c.mp3', { title: 'C' })]);
			await settle();
			bridge.on('suggest_tags_batch', () => LIST);
			bridge.on('apply_tag_suggestions', answer);
			bridge.on('get_track_tags_batch', () => ({ '/m/a.mp3': ['techno', 'workout'] }));
			const m = await model({ playlist });
			await m.openSuggestions();
			await m.applySuggestions();
			const tagsOf = (p: string) => playlist.getState().tracks.find((t) => t.path === p)?.tags;
			expect(tagsOf('/m/a.mp3')).toEqual(['techno', 'workout']);
			expect(tagsOf('/m/c.mp3')).toBeUndefined();
			// Only tracks the playlist holds are read again.
			expect(bridge.callsOf('get_track_tags_batch').at(-1)).toEqual({ paths: ['/m/a.mp3'] });
			m.destroy();
		});

		// Tags proposed for every rated track and all taken: the playlist holding them was
		// gone through, and its view drawn again, once for each track, which held the window
		// for seconds with a few thousand of them.
		it('tags set on many tracks of the playlist reach it in one change', async () => {
			standard();
			const { createPlaylistStore } = await import('../playlist/playlistStore');
			const { meta } = await import('$lib/shared/testing/tracks');
			const { answerPlaylistReads } = await import('$lib/shared/testing/fakeBridge');
			answerPlaylistReads(bridge);
			const playlist = createPlaylistStore();
			const paths = Array.from({ length: 400 }, (_, i) => `/m/${i}.mp3`);
			playlist.addTracks(paths.map((p) => meta(p)));
			await settle();
			const tagged = paths.filter((_, i) => i % 2 === 0);
			bridge.on('suggest_tags_batch', () => tagged.map((path) => ({ path, artist: null, title: null, suggestions: [{ tag: 'Rock', facet: 'Genre', confidence: 0.9, reason: '' }] })));
			bridge.on('apply_tag_suggestions', () => tagged.length);
			bridge.on('get_track_tags_batch', ({ paths: asked }) => Object.fromEntries((asked as string[]).map((p) => [p, ['rock']])));
			const m = await model({ playlist });
			await m.openSuggestions();
			let changes = 0;
			const stop = playlist.tracks.subscribe(() => changes++);
			await m.applySuggestions();
			stop();
			expect(playlist.getState().tracks.map((t) => t.tags ?? [])).toEqual(paths.map((_, i) => (i % 2 === 0 ? ['rock'] : [])));
			expect(changes).toBe(2);
			m.destroy();
		});
	});
});

/**
 * The panel rendered on the server, its model's state patched first: its markup without
 * Svelte's comment marks.
 */
async function renderedPanel(patch: Record<string, unknown>): Promise<string> {
	vi.resetModules();
	vi.doMock('./databasePanel', async (importOriginal) => {
		const real = await importOriginal<typeof import('./databasePanel')>();
		return {
			...real,
			createDatabasePanel: (deps?: Parameters<typeof real.createDatabasePanel>[0]) => {
				const m = real.createDatabasePanel(deps);
				m.state.update((s) => ({ ...s, ...patch }));
				return m;
			}
		};
	});
	// the panel lets go of its window listeners when the render ends
	vi.stubGlobal('window', { addEventListener() {}, removeEventListener() {} });
	try {
		const { render } = await import('svelte/server');
		const { default: Panel } = await import('../components/database/DatabasePanel.svelte');
		return render(Panel, { props: {} }).body.replace(/<!--[^>]*-->/g, '');
	} finally {
		vi.unstubAllGlobals();
		vi.doUnmock('./databasePanel');
	}
}

describe('the table for a screen reader', () => {
	// Every row's check box is named "Auswählen" and its edit button "Tags bearbeiten"; each is a
	// stop of its own, and moving through them a reader heard the same word row after row
	// without the track it selects or opens. The row's title (its path where it has none) comes
	// with them as their description.
	it('has each row\'s check box and edit button say which track they are for', async () => {
		const rows = [row('/m/a.mp3', { title: 'Erster Ton', artist: 'X' }), row('/m/ohne titel.mp3')];
		const body = await renderedPanel({ rows, count: rows.length, loaded: true });
		const described = (tag: RegExp) => [...body.matchAll(tag)].map((m) => describedBy(body, m[0]).join(' '));
		expect(described(/<input type="checkbox"[^>]*aria-label="Auswählen"[^>]*>/g)).toEqual(['Erster Ton', '/m/ohne titel.mp3']);
		expect(described(/<button[^>]*aria-label="Tags bearbeiten"[^>]*>/g)).toEqual(['Erster Ton', '/m/ohne titel.mp3']);
	});

	// The order showed as an arrow glyph after the label only, which a reader reads as a shape.
	it.each([
		['asc', 'ascending'],
		['desc', 'descending']
	] as const)('tells the column it is sorted by as sorted (%s) and no other', async (sortDir, said) => {
		const rows = [row('/m/a.mp3', { title: 'Erster Ton', artist: 'X' })];
		const body = await renderedPanel({ rows, count: rows.length, loaded: true, sortKey: 'play_count', sortDir });
		const sorted = [...body.matchAll(/<span[^>]*role="columnheader"[^>]*aria-sort="([a-z]+)"[^>]*>[\s\S]*?<button[^>]*class="sort[^"]*"[^>]*>([^<]*)</g)].map((m) => [m[2].replace(/ [▲▼]$/, ''), m[1]]);
		expect(sorted).toEqual([['Plays', said]]);
	});
});

// A rated export, a CSV export or import, a backup or the featured index said how it went in
// the counter line only, which a screen reader does not follow: it heard neither the end nor
// a failure of the tool it had started.
describe('how a tool went, for a screen reader', () => {
	const said = (body: string) => ({
		done: body.match(/<p class="done-said[^"]*" role="status">([^<]*)<\/p>/)?.[1],
		failed: body.match(/<p class="failed-said[^"]*" role="alert">([^<]*)<\/p>/)?.[1]
	});
	it.each([
		['nothing yet', {}, { done: '', failed: '' }],
		['an export done', { ok: '✓ 12 Bewertungen als CSV exportiert.' }, { done: '✓ 12 Bewertungen als CSV exportiert.', failed: '' }],
		['a failed import', { error: 'CSV-Import fehlgeschlagen: kaputt' }, { done: '', failed: 'CSV-Import fehlgeschlagen: kaputt' }]
	])('%s', async (_, patch, expected) => {
		expect(said(await renderedPanel({ loaded: true, ...patch }))).toEqual(expected);
	});
});
