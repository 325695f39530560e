// The recently rated list and the shared list actions: the inline record, the relative
// times, paging at exactly one page, the debounced search dropping late answers, the save
// without the search, and the playlist/queue additions.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import { meta } from '$lib/shared/testing/tracks';

let bridge: FakeBridge;
beforeEach(() => {
	bridge = installFakeBridge();
	vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
	vi.useRealTimers();
	bridge.uninstall();
	vi.restoreAllMocks();
});

const row = (i: number) => ({ path: `/m/${i}.mp3`, title: `T${i}`, artist: 'A', album: null, duration: 60, rating: 4, play_count: 1, rating_updated_at: '2026-12-19T10:00:00+00:00' });
const rows = (from: number, n: number) => Array.from({ length: n }, (_, i) => row(from + i));

describe('recently rated record and times', () => {
	it('builds the inline record of stars and search', async () => {
		const { ratedPlaylist } = await import('./recentlyRated');
		expect(ratedPlaylist(4, '  nord ', 100)).toEqual({
			id: null,
			name: 'Zuletzt bewertet · 4★',
			rules: {
				kind: 'group',
				op: 'AND',
				children: [
					{ kind: 'cond', field: 'rating', op: '=', value: 4 },
					{
						kind: 'group',
						op: 'OR',
						children: ['title', 'artist', 'album'].map((field) => ({ kind: 'cond', field, op: 'contains', value: 'nord' }))
					}
				]
			},
			limit_n: 100,
			order_by: 'recently_rated',
			created_at: null,
			updated_at: null
		});
		expect(ratedPlaylist(0, '   ', 10000)).toMatchObject({ name: 'Zuletzt bewertet', limit_n: 10000, rules: { children: [{ field: 'rating', op: '>=', value: 1 }] } });
	});

	const now = Date.parse('2026-12-20T12:00:00Z');
	const ago = (minutes: number) => new Date(now - minutes * 60000).toISOString();
	it.each([
		['20 s', ago(1 / 3), 'vor 0 Min.'],
		['59 min', ago(59), 'vor 59 Min.'],
		['90 min (1.5 h goes up)', ago(90), 'vor 2 Std.'],
		['23 h 29 min', ago(23 * 60 + 29), 'vor 23 Std.'],
		['23.5 h', ago(23.5 * 60), '19.12.2026'],
		['in the future', ago(-5), 'vor 0 Min.'],
		// given while the clock read a later year: not "just now" for decades
		['years ahead', '2099-01-01T00:00:00Z', '01.01.2099'],
		['a day and a minute ahead', ago(-(24 * 60 + 1)), '21.12.2026'],
		['unparsable', 'gestern', ''],
		['missing', null, '']
	])('%s reads "%s"', async (_, time, text) => {
		const { ratedAgo } = await import('./recentlyRated');
		expect(ratedAgo(time, now)).toBe(text);
	});

	// The list is drawn again when the language changes, with the language it is shown in:
	// read from the store at call time, the times stayed in the old one until the next minute.
	it.each([
		['de', ago(5), 'vor 5 Min.'],
		['en', ago(5), '5 min ago'],
		['en', ago(23.5 * 60), '19/12/2026']
	])('in %s, %s reads "%s" whichever language the store holds', async (language, time, text) => {
		const { ratedAgo } = await import('./recentlyRated');
		const { lang } = await import('../shared/i18n');
		lang.set(language === 'de' ? 'en' : 'de');
		expect(ratedAgo(time, now, language as 'de' | 'en')).toBe(text);
	});
});

describe('recently rated list', () => {
	it('pages by offset: exactly 100 rows leave the end open, the empty next page closes it', async () => {
		bridge.on('smart_playlist_evaluate', ({ offset }) => (offset === 0 ? rows(0, 100) : []));
		const { createRecentlyRated } = await import('./recentlyRated');
		const list = createRecentlyRated();
		list.start();
		await settle();
		expect(get(list.state)).toMatchObject({ ended: false, loading: false });
		expect(get(list.state).rows).toHaveLength(100);
		await list.load(true);
		await list.load(true);
		expect(bridge.callsOf('smart_playlist_evaluate').map((a) => a.offset)).toEqual([0, 100]);
		expect(get(list.state)).toMatchObject({ ended: true });
		expect(get(list.state).rows).toHaveLength(100);
		list.destroy();
	});

	it('searches once, 250 ms after the last key, and drops a late older answer', async () => {
		vi.useFakeTimers();
		const pending: ((v: unknown) => void)[] = [];
		bridge.on('smart_playlist_evaluate', () => new Promise((r) => pending.push(r)));
		const { createRecentlyRated } = await import('./recentlyRated');
		const list = createRecentlyRated();
		list.start();
		await settle();
		for (const text of ['n', 'no', 'nor']) {
			list.setSearch(text);
			await vi.advanceTimersByTimeAsync(100);
		}
		expect(bridge.calls.filter((c) => c.cmd === 'smart_playlist_evaluate')).toHaveLength(1);
		await vi.advanceTimersByTimeAsync(200);
		const sent = bridge.callsOf('smart_playlist_evaluate');
		expect(sent).toHaveLength(2);
		expect(JSON.stringify(sent[1])).toContain('"value":"nor"');
		pending[1]([row(7)]);
		await settle();
		pending[0](rows(0, 3));
		await settle();
		expect(get(list.state).rows.map((r) => r.path)).toEqual(['/m/7.mp3']);
		list.destroy();
	});

	// The view starts at the newest rating again for a new selection only: a rating given
	// elsewhere reloads the same one, and an appended page belongs to it.
	it('counts a new selection when other stars or another search land, not a reload or a page', async () => {
		bridge.on('smart_playlist_evaluate', ({ offset }) => (offset ? rows(100, 3) : rows(0, 100)));
		const { broadcastRating } = await import('../shared/ipc');
		const { createRecentlyRated } = await import('./recentlyRated');
		const list = createRecentlyRated({ setTimer: (fn) => (fn(), 0), clearTimer: () => {} });
		list.start();
		await settle();
		const selection = () => get(list.state).selection;
		const first = selection();
		await list.load(true);
		broadcastRating('/m/1.mp3', 5);
		await settle();
		expect(selection()).toBe(first);
		list.setStars(4);
		await settle();
		expect(selection()).toBe(first + 1);
		list.setSearch('nord');
		await settle();
		list.setSearch(' nord ');
		await settle();
		expect(selection()).toBe(first + 2);
		list.destroy();
	});

	it('reloads on a rating anywhere, not on the value at subscription', async () => {
		bridge.on('smart_playlist_evaluate', () => []);
		const { broadcastRating, bumpStatsEpoch } = await import('../shared/ipc');
		const { createRecentlyRated } = await import('./recentlyRated');
		const list = createRecentlyRated();
		list.start();
		await settle();
		expect(bridge.callsOf('smart_playlist_evaluate')).toHaveLength(1);
		bumpStatsEpoch();
		await settle();
		expect(bridge.callsOf('smart_playlist_evaluate')).toHaveLength(2);
		broadcastRating('/m/1.mp3', 5);
		await settle();
		expect(bridge.callsOf('smart_playlist_evaluate').length).toBeGreaterThan(2);
		list.destroy();
	});

	// A rating told while the user was three pages down read back only the first page: the
	// rows they were on went, and with them the keyboard focus and the scroll place.
	it('reads again as many rows as were open when a rating comes in; other stars start at one page', async () => {
		let library = rows(0, 350);
		bridge.on('smart_playlist_evaluate', ({ inline, offset }) => library.slice(offset as number, (offset as number) + (inline as { limit_n: number }).limit_n));
		const { broadcastRating } = await import('../shared/ipc');
		const { createRecentlyRated } = await import('./recentlyRated');
		const list = createRecentlyRated();
		list.start();
		await settle();
		await list.load(true);
		await list.load(true);
		expect(get(list.state).rows).toHaveLength(300);

		library = [row(1000), ...library];
		broadcastRating('/m/1000.mp3', 5);
		await settle();
		expect(get(list.state)).toMatchObject({ loading: false, ended: false });
		expect(get(list.state).rows.map((r) => r.path)).toEqual(library.slice(0, 300).map((r) => r.path));
		await list.load(true);
		expect(get(list.state)).toMatchObject({ ended: true });
		expect(get(list.state).rows).toHaveLength(351);

		list.setStars(4);
		await settle();
		expect(get(list.state).rows).toHaveLength(100);
		list.destroy();
	});

	it('reloads once for a burst of ratings, as a paired phone pushes them, and again for a later one', async () => {
		bridge.on('smart_playlist_evaluate', () => rows(0, 100));
		const { broadcastRating, bumpStatsEpoch } = await import('../shared/ipc');
		const { createRecentlyRated } = await import('./recentlyRated');
		const list = createRecentlyRated();
		list.start();
		await settle();
		// What the window does with one "remote:stats-changed" of 500 ratings.
		for (let i = 0; i < 500; i++) broadcastRating(`/m/${i}.mp3`, 1 + (i % 5));
		bumpStatsEpoch();
		await settle();
		expect(bridge.callsOf('smart_playlist_evaluate').map((a) => a.offset)).toEqual([0, 0]);
		expect(get(list.state)).toMatchObject({ loading: false, ended: false });
		expect(get(list.state).rows).toHaveLength(100);
		broadcastRating('/m/1.mp3', 5);
		await settle();
		expect(bridge.callsOf('smart_playlist_evaluate')).toHaveLength(3);
		list.destroy();
	});

	it('plays the row clicked when the list names one file under two spellings', async () => {
		const nfc = { ...row(1), path: '/m/Beyoncé.mp3' };
		const nfd = { ...nfc, path: nfc.path.normalize('NFD') };
		bridge.on('smart_playlist_evaluate', () => [row(0), nfc, nfd, row(3)]);
		bridge.on('play_track', ({ path }) => meta(String(path)));
		const { createRecentlyRated } = await import('./recentlyRated');
		const list = createRecentlyRated();
		list.start();
		await settle();
		await list.playFrom(3);
		expect(bridge.callsOf('play_track').map((a) => a.path)).toEqual(['/m/3.mp3']);
		list.destroy();
	});

	it('plays only the loaded rows, adds all matches, and saves without the search', async () => {
		bridge.on('smart_playlist_evaluate', ({ inline }) => ((inline as { limit_n: number }).limit_n === 10000 ? rows(0, 300) : rows(0, 100)));
		bridge.on('play_track', ({ path }) => meta(String(path)));
		bridge.on('smart_playlist_save', () => 1);
		const { createRecentlyRated } = await import('./recentlyRated');
		const { playlistStore } = await import('../playlist/playlistStore');
		const { queueStore } = await import('../queue/queueStore');
		const { toasts } = await import('../shared/toast');
		const list = createRecentlyRated();
		list.start();
		await settle();
		await list.playFrom(3);
		expect(playlistStore.getState().tracks).toHaveLength(100);
		expect(bridge.callsOf('play_track')[0]).toMatchObject({ path: '/m/3.mp3' });
		await list.addAll('playlist');
		expect(playlistStore.getState().tracks).toHaveLength(300);
		await list.addAll('queue');
		expect(get(queueStore)).toHaveLength(300);
		expect(bridge.callsOf('get_metadata')).toHaveLength(0);

		list.setStars(4);
		list.setSearch('nord');
		await list.saveAsSmartPlaylist();
		const saved = bridge.callsOf('smart_playlist_save')[0].sp as { name: string; limit_n: number; rules: { children: unknown[] } };
		expect([saved.name, saved.limit_n, saved.rules.children.length]).toEqual(['Zuletzt bewertet · 4★', 100, 1]);
		expect(get(toasts).map((t) => t.message)).toEqual([
			'200 Titel zur Playlist hinzugefügt',
			'300 Titel zur Queue hinzugefügt',
			'Smart-Playlist „Zuletzt bewertet · 4★“ gespeichert. Sie baut sich bei jedem Öffnen aus den neuesten Bewertungen auf.'
		]);
		list.destroy();
	});

	it('empties on a failed first page and stops appending', async () => {
		bridge.on('smart_playlist_evaluate', () => {
			throw 'kaputt';
		});
		const { createRecentlyRated } = await import('./recentlyRated');
		const list = createRecentlyRated();
		list.start();
		await settle();
		await list.load(true);
		expect(get(list.state)).toMatchObject({ rows: [], ended: true, loading: false });
		expect(bridge.callsOf('smart_playlist_evaluate')).toHaveLength(1);
		expect(console.error).toHaveBeenCalledWith('recently rated:', expect.anything());
		list.destroy();
	});

	// A locked store on the read after a rating emptied the list, which then said there were
	// no ratings in this selection.
	it('keeps the rows of the same list when its read again fails, says why, and forgets it once a read works', async () => {
		let broken = false;
		bridge.on('smart_playlist_evaluate', (args) => {
			if (broken) throw 'database is locked';
			const stars = JSON.stringify(args).includes('"op":"="') ? 5 : 0;
			return stars === 5 ? rows(0, 2) : rows(0, 3);
		});
		const { bumpStatsEpoch } = await import('../shared/ipc');
		const { createRecentlyRated } = await import('./recentlyRated');
		const list = createRecentlyRated();
		list.start();
		await settle();
		expect(get(list.state)).toMatchObject({ error: null });
		broken = true;
		bumpStatsEpoch();
		await settle();
		expect(get(list.state).rows).toHaveLength(3);
		expect(get(list.state)).toMatchObject({ error: 'database is locked', loading: false });
		// another selection's read that fails shows none of the rows of the one before
		list.setStars(5);
		await settle();
		expect(get(list.state)).toMatchObject({ rows: [], error: 'database is locked' });
		broken = false;
		list.setStars(0);
		await settle();
		expect(get(list.state).rows).toHaveLength(3);
		expect(get(list.state)).toMatchObject({ error: null });
		list.destroy();
	});
});

describe('list actions on paths', () => {
	it('resolves from the playlist first, reads the rest, drops unreadable ones, keeps the order', async () => {
		bridge.on('get_metadata', ({ path }) => {
			if (path === '/bad') throw 'unreadable';
			return meta(String(path), { title: 'read' });
		});
		const { resolveTracksByPath, addPathsToPlaylist } = await import('../shared/pathActions');
		const { playlistStore } = await import('../playlist/playlistStore');
		const { toasts } = await import('../shared/toast');
		playlistStore.addTracks([meta('/known', { title: 'mine' })]);
		const got = await resolveTracksByPath(['/x', '/bad', '/known']);
		expect(got.map((t) => [t.path, t.title])).toEqual([['/x', 'read'], ['/known', 'mine']]);
		await addPathsToPlaylist(['/known']);
		await addPathsToPlaylist(['/known', '/y', '/bad']);
		expect(playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/known', '/y']);
		expect(get(toasts).map((t) => t.message)).toEqual(['Alle Titel sind schon in der Playlist.', '1 Titel zur Playlist hinzugefügt']);
	});

	// Top tracks of a stick that is pulled out: every lookup failed, and both actions told of
	// success with "0 Titel … hinzugefügt". One track alone is not "none of the tracks".
	it.each([
		['playlist, two tracks', 'addPathsToPlaylist', ['/gone/1.mp3', '/gone/2.mp3'], 'Keiner der Titel konnte gelesen werden.', 'None of the tracks could be read.'],
		['queue, two tracks', 'addPathsToQueue', ['/gone/1.mp3', '/gone/2.mp3'], 'Keiner der Titel konnte gelesen werden.', 'None of the tracks could be read.'],
		['playlist, one track', 'addPathsToPlaylist', ['/gone/1.mp3'], 'Der Titel konnte nicht gelesen werden.', 'The track could not be read.'],
		['queue, one track', 'addPathsToQueue', ['/gone/1.mp3'], 'Der Titel konnte nicht gelesen werden.', 'The track could not be read.']
	] as const)('tells as an error that none of the tracks could be read (%s)', async (_to, action, paths, de, en) => {
		bridge.on('get_metadata', () => {
			throw 'Datei nicht gefunden';
		});
		const actions = await import('../shared/pathActions');
		const { playlistStore } = await import('../playlist/playlistStore');
		const { queueStore } = await import('../queue/queueStore');
		const { toasts } = await import('../shared/toast');
		playlistStore.clear();
		const { lang } = await import('../shared/i18n');
		await actions[action]([...paths]);
		expect(playlistStore.getState().tracks).toEqual([]);
		expect(queueStore.peek()).toBeFalsy();
		expect(get(toasts).map((t) => [t.kind, t.message])).toEqual([['error', de]]);
		lang.set('en');
		try {
			await actions[action]([...paths]);
			expect(get(toasts).filter((t) => t.message !== de).map((t) => [t.kind, t.message])).toEqual([['error', en]]);
		} finally {
			lang.set('de');
		}
	});

	it('counts only the tracks it really adds: a second click while the first still reads, or a file named twice', async () => {
		const { addPathsToPlaylist } = await import('../shared/pathActions');
		const { playlistStore } = await import('../playlist/playlistStore');
		const { toasts } = await import('../shared/toast');
		playlistStore.clear();
		bridge.on('get_metadata', ({ path }) => meta(String(path)));
		const first = addPathsToPlaylist(['/d1', '/d2']);
		const second = addPathsToPlaylist(['/d1', '/d2']);
		await Promise.all([first, second]);
		const twice = async (paths: readonly string[]) => paths.map((p) => meta(p));
		await addPathsToPlaylist(['/d3', '/d3'], twice);
		expect(playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/d1', '/d2', '/d3']);
		expect(get(toasts).map((t) => t.message)).toEqual(['2 Titel zur Playlist hinzugefügt', 'Alle Titel sind schon in der Playlist.', '1 Titel zur Playlist hinzugefügt']);
	});
});

// While a star chip or the search reads the list anew, it showed "…" in place of its rows,
// which a screen reader reads as nothing or as dots: the list says that it is loading.
describe('the recently rated list loading, for a screen reader', () => {
	it.each([
		[true, 'true'],
		[false, 'false']
	])('loading %s: busy is %s', async (loading, busy) => {
		vi.resetModules();
		vi.doMock('$lib/stats/recentlyRated', async (original) => {
			const real = await original<typeof import('./recentlyRated')>();
			const { derived } = await import('svelte/store');
			return {
				...real,
				createRecentlyRated: () => {
					const list = real.createRecentlyRated();
					return { ...list, state: derived(list.state, (s) => ({ ...s, loading })) };
				}
			};
		});
		try {
			const { render } = await import('svelte/server');
			const { default: List } = await import('$lib/components/stats/RecentlyRatedList.svelte');
			const rows = render(List).body.match(/<div class="rows[^"]*"[^>]*>/)?.[0] ?? '';
			expect(rows).toContain(`aria-busy="${busy}"`);
		} finally {
			vi.doUnmock('$lib/stats/recentlyRated');
			vi.resetModules();
		}
	});
});
