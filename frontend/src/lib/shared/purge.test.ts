// The duplicate finder's order and the purge out of statistics, playlist and queue, with the
// back end answering from a table.
import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { useFakeBridge, settle } from '$lib/shared/testing/fakeBridge';
import { meta } from '$lib/shared/testing/tracks';

const bridge = useFakeBridge();

const row = (path: string, rating = 0) => ({ path, title: 'T', artist: 'A', rating, play_count: 2, duration: 100 });

describe('duplicate finder', () => {
	it('puts an existing file before a missing one, then bit rate, then rating', async () => {
		const { loadDuplicateGroups } = await import('$lib/stats/duplicateFinder');
		const rates: Record<string, number | null> = { '/m/128.mp3': 128, '/m/low-rated.flac': 900, '/m/high-rated.flac': 900, '/m/none.ogg': null };
		bridge.on('find_duplicate_tracks', () => [
			[row('/m/320.mp3', 5), row('/m/128.mp3', 1)],
			[row('/m/none.ogg', 5), row('/m/low-rated.flac', 2), row('/m/high-rated.flac', 4)]
		]);
		bridge.on('get_metadata', ({ path }) => {
			const p = path as string;
			if (!(p in rates)) throw 'Failed to open file: no such file';
			return meta(p, { bitrate: rates[p] });
		});
		const { groups } = await loadDuplicateGroups(3);
		expect(groups.map((g) => g.map((r) => [r.path, r.bitrate, r.format, r.missing]))).toEqual([
			[['/m/128.mp3', 128, 'MP3', false], ['/m/320.mp3', null, 'MP3', true]],
			[['/m/high-rated.flac', 900, 'FLAC', false], ['/m/low-rated.flac', 900, 'FLAC', false], ['/m/none.ogg', null, 'OGG', false]]
		]);
		expect(bridge.callsOf('get_metadata')).toHaveLength(5);
	});

	it.each([
		[3, false],
		[200, true]
	])('an answer of %i groups is %s cut at the most the search answers', async (n, cut) => {
		const { loadDuplicateGroups, searchCut } = await import('$lib/stats/duplicateFinder');
		bridge.on('find_duplicate_tracks', () => Array.from({ length: n }, (_, i) => [row(`/m/${i}.mp3`), row(`/m/${i}.flac`)]));
		bridge.on('get_metadata', ({ path }) => meta(path as string, { bitrate: 320 }));
		expect(searchCut((await loadDuplicateGroups()).groups)).toBe(cut);
		expect((await loadDuplicateGroups()).cut).toBe(cut);
	});

	// A copy whose stored rating or play count another program wrote out of range is left
	// out by the search: its twin alone is no duplicate, and nothing in its group could be
	// removed. An answer cut at its most groups is still told as cut without it.
	it.each([
		[3, false],
		[200, true]
	])('leaves out a group the search answered with one row (of %i groups, cut: %s)', async (n, cut) => {
		const { loadDuplicateGroups } = await import('$lib/stats/duplicateFinder');
		bridge.on('find_duplicate_tracks', () =>
			Array.from({ length: n }, (_, i) => (i === 1 ? [row(`/m/${i}.mp3`)] : [row(`/m/${i}.mp3`), row(`/m/${i}.flac`)]))
		);
		bridge.on('get_metadata', ({ path }) => meta(path as string, { bitrate: 320 }));
		const found = await loadDuplicateGroups();
		expect(found.groups).toHaveLength(n - 1);
		expect(found.groups.every((g) => g.length >= 2)).toBe(true);
		expect(found.groups.some((g) => g[0].path === '/m/1.mp3')).toBe(false);
		expect(found.cut).toBe(cut);
	});

	it('drops removed rows and groups left with one row', async () => {
		const { withoutPaths } = await import('$lib/stats/duplicateFinder');
		const r = (path: string) => ({ ...row(path), bitrate: null, format: '', missing: false });
		const groups = [[r('a'), r('b')], [r('c'), r('d'), r('e')]];
		expect(withoutPaths(groups, ['b', 'e']).map((g) => g.map((x) => x.path))).toEqual([['c', 'd']]);
	});
});

describe('removing copies in the duplicate finder', () => {
	async function finder(groups: ReturnType<typeof row>[][]) {
		const { confirmRequest, resolveConfirm } = await import('$lib/shared/confirm');
		confirmRequest.subscribe((q) => q && queueMicrotask(() => resolveConfirm(true)));
		bridge.on('find_duplicate_tracks', () => groups);
		bridge.on('get_metadata', ({ path }) => meta(path as string, { bitrate: Number(/(\d+)/.exec(path as string)?.[1]) }));
		const { loadDuplicateGroups, withoutPaths } = await import('$lib/stats/duplicateFinder');
		const { purgeTracksFromStats } = await import('$lib/shared/purge');
		let shown = (await loadDuplicateGroups()).groups;
		// As the dialog removes: what the purge reports taken goes from the groups.
		const remove = (paths: string[]) => purgeTracksFromStats(paths, { onRemoved: (removed) => (shown = withoutPaths(shown, removed)) });
		return { remove, shown: () => shown.map((g) => g.map((r) => r.path)) };
	}

	it('drops a copy the purge took along with the one asked for', async () => {
		const f = await finder([[row('/m/320.mp3'), row('/m/256.mp3'), row('/old/128.mp3')], [row('/m/320.ogg'), row('/m/128.ogg')]]);
		bridge.on('purge_tracks', () => [{ paths: ['/m/256.mp3', '/old/128.mp3'], rows: 6 }]);
		expect(await f.remove(['/m/256.mp3'])).toBe(true);
		expect(f.shown()).toEqual([['/m/320.ogg', '/m/128.ogg']]);
	});

	it('keeps the copies a purge that failed part-way did not take, and drops those it took', async () => {
		const f = await finder([[row('/m/320.mp3'), row('/m/256.mp3'), row('/m/192.mp3'), row('/m/128.mp3')]]);
		bridge.on('purge_tracks', () => {
			throw 'Purge failed for /m/192.mp3: database is locked';
		});
		expect(await f.remove(['/m/256.mp3', '/m/192.mp3', '/m/128.mp3'])).toBe(false);
		expect(f.shown()).toEqual([['/m/320.mp3', '/m/192.mp3', '/m/128.mp3']]);
	});
});

describe('purge from the statistics', () => {
	async function setup(answer: 'yes' | 'no') {
		const { confirmRequest, resolveConfirm } = await import('$lib/shared/confirm');
		const questions: string[] = [];
		confirmRequest.subscribe((q) => {
			if (!q) return;
			questions.push(`${q.title}|${q.confirmLabel}|${q.message}`);
			queueMicrotask(() => resolveConfirm(answer === 'yes'));
		});
		const { playlistStore } = await import('$lib/playlist/playlistStore');
		const { queueStore } = await import('$lib/queue/queueStore');
		const { toasts } = await import('$lib/shared/toast');
		const { purgeTracksFromStats } = await import('$lib/shared/purge');
		const nfd = '/m/Cafe\u0301.mp3';
		playlistStore.addTracks([meta('/m/a.mp3'), meta('/m/Café.mp3'), meta('/m/keep.mp3'), meta('/m/stored-other.mp3')]);
		queueStore.addMultiple([meta('/m/a.mp3'), meta('/m/keep.mp3'), meta(nfd), meta('/m/a.mp3')]);
		return { questions, playlistStore, queueStore, toasts, purgeTracksFromStats, nfd };
	}

	it('takes every returned and every requested identity out of playlist and queue', async () => {
		const s = await setup('yes');
		bridge.on('purge_tracks', () => [
			{ paths: ['/m/a.mp3', '/m/stored-other.mp3'], rows: 3 },
			{ paths: [], rows: 0 }
		]);
		expect(await s.purgeTracksFromStats(['/m/a.mp3', '', s.nfd, '/m/a.mp3'])).toBe(true);
		expect(bridge.callsOf('purge_tracks')).toEqual([{ paths: ['/m/a.mp3', s.nfd] }]);
		// The composed "Café.mp3" is a file of its own beside the decomposed one, its statistics untouched.
		expect(s.playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/m/Café.mp3', '/m/keep.mp3']);
		expect(get(s.queueStore).map((t) => t.path)).toEqual(['/m/keep.mp3']);
		expect(s.questions).toEqual([
			'Endgültig löschen|Löschen|2 Titel endgültig löschen?\n\nBewertung, Wiedergaben und die gesamte Statistik werden entfernt. Die Datei selbst bleibt auf der Festplatte liegen.'
		]);
		expect(get(s.toasts).map((t) => `${t.kind}: ${t.message}`)).toEqual(['success: 2 Titel gelöscht — 3 Statistik-Einträge entfernt.']);
	});

	it('names one file in the question and the notice, and the statistics views read again', async () => {
		const s = await setup('yes');
		const { statsEpoch } = await import('$lib/shared/ipc');
		const epoch = get(statsEpoch);
		bridge.on('purge_tracks', () => [{ paths: ['/m/keep.mp3'], rows: 4 }]);
		expect(await s.purgeTracksFromStats(['/m/keep.mp3'])).toBe(true);
		expect(get(statsEpoch)).toBe(epoch + 1);
		expect(s.questions[0]).toMatch(/\|„keep\.mp3" endgültig löschen\?\n\n/);
		expect(get(s.toasts)[0].message).toBe('„keep.mp3" gelöscht — 4 Statistik-Einträge entfernt.');
	});

	// Each language agrees with each count: one removed statistics entry is no "entries".
	it.each([
		['de', ['/m/keep.mp3'], 1, '„keep.mp3" gelöscht — 1 Statistik-Eintrag entfernt.'],
		['en', ['/m/keep.mp3'], 1, '“keep.mp3” deleted — 1 statistics entry removed.'],
		['en', ['/m/keep.mp3'], 4, '“keep.mp3” deleted — 4 statistics entries removed.'],
		['de', ['/m/keep.mp3', '/m/a.mp3'], 1, '2 Titel gelöscht — 1 Statistik-Eintrag entfernt.'],
		['en', ['/m/keep.mp3', '/m/a.mp3'], 1, '2 tracks deleted — 1 statistics entry removed.'],
		['de', ['/m/keep.mp3', '/m/a.mp3'], 5, '2 Titel gelöscht — 5 Statistik-Einträge entfernt.'],
		['en', ['/m/keep.mp3', '/m/a.mp3'], 5, '2 tracks deleted — statistics entries removed: 5.'],
		// a track played for years, or a whole album: the entries run into the thousands
		['de', ['/m/keep.mp3'], 1234, '„keep.mp3" gelöscht — 1.234 Statistik-Einträge entfernt.'],
		['en', ['/m/keep.mp3'], 1234, '“keep.mp3” deleted — 1,234 statistics entries removed.'],
		['en', ['/m/keep.mp3', '/m/a.mp3'], 12345, '2 tracks deleted — statistics entries removed: 12,345.']
	] as const)('tells in %s what purging %o took out of the statistics (%i)', async (language, paths, rows, text) => {
		const s = await setup('yes');
		const { lang } = await import('$lib/shared/i18n');
		lang.set(language);
		bridge.on('purge_tracks', () => [{ paths: [...paths], rows }]);
		expect(await s.purgeTracksFromStats([...paths])).toBe(true);
		expect(get(s.toasts).map((t) => t.message)).toEqual([text]);
	});

	it.each([
		['declined', 'no' as const, false],
		['failed', 'yes' as const, true]
	])('%s leaves playlist and queue alone', async (_name, answer, fails) => {
		const s = await setup(answer);
		bridge.on('purge_tracks', () => {
			throw 'Purge failed for /m/a.mp3: disk I/O error';
		});
		const { statsEpoch } = await import('$lib/shared/ipc');
		const epoch = get(statsEpoch);
		expect(await s.purgeTracksFromStats(['/m/a.mp3'])).toBe(false);
		expect(get(statsEpoch)).toBe(epoch);
		expect(s.playlistStore.getState().tracks).toHaveLength(4);
		expect(get(s.queueStore)).toHaveLength(4);
		expect(bridge.callsOf('purge_tracks')).toHaveLength(fails ? 1 : 0);
		expect(get(s.toasts).map((t) => t.message)).toEqual(fails ? ['Löschen fehlgeschlagen: Purge failed for /m/a.mp3: disk I/O error'] : []);
		await settle();
	});

	it('takes a track asked for again while its purge runs only once, with one notice', async () => {
		const s = await setup('yes');
		let finish: (v: unknown) => void = () => {};
		bridge.on('purge_tracks', ({ paths }) =>
			(paths as string[]).includes('/m/a.mp3') ? new Promise((r) => (finish = r)) : [{ paths: paths as string[], rows: 1 }]
		);
		const first = s.purgeTracksFromStats(['/m/a.mp3']);
		await settle();
		const again = s.purgeTracksFromStats(['/m/a.mp3']);
		await settle();
		expect(bridge.callsOf('purge_tracks')).toHaveLength(1);
		expect(await again).toBe(false);
		expect(await s.purgeTracksFromStats(['/m/a.mp3', '/m/keep.mp3'])).toBe(true);
		finish([{ paths: ['/m/a.mp3'], rows: 3 }]);
		expect(await first).toBe(true);
		expect(bridge.callsOf('purge_tracks')).toEqual([{ paths: ['/m/a.mp3'] }, { paths: ['/m/keep.mp3'] }]);
		expect(s.questions.map((q) => q.split('|')[2].split('\n')[0])).toEqual(['„a.mp3" endgültig löschen?', '„keep.mp3" endgültig löschen?']);
		expect(get(s.toasts).map((t) => t.message)).toEqual([
			'„keep.mp3" gelöscht — 1 Statistik-Eintrag entfernt.',
			'„a.mp3" gelöscht — 3 Statistik-Einträge entfernt.'
		]);
		// Once it is done, the track may be asked for again.
		bridge.on('purge_tracks', () => [{ paths: [], rows: 0 }]);
		expect(await s.purgeTracksFromStats(['/m/a.mp3'])).toBe(true);
	});

	// A queue filled with every rated track, and a few hundred of them deleted: the queue was
	// stored again, and read again by every other window, once for each entry taken out.
	it('takes many tracks out of a long queue in one change', async () => {
		const s = await setup('yes');
		s.queueStore.clear();
		const queued = Array.from({ length: 600 }, (_, i) => meta(`/m/q${i % 300}.mp3`));
		s.queueStore.addMultiple(queued);
		const purged = Array.from({ length: 150 }, (_, i) => `/m/q${2 * i}.mp3`);
		bridge.on('purge_tracks', ({ paths }) => (paths as string[]).map(() => ({ paths: [], rows: 1 })));
		const setItem = bridge.storage.set.bind(bridge.storage);
		const writes: string[] = [];
		vi.spyOn(bridge.storage, 'set').mockImplementation((k: string, v: string) => {
			if (k === 'mavelin_queue') writes.push(v);
			return setItem(k, v);
		});
		const heard: number[] = [];
		const stop = s.queueStore.subscribe((l) => heard.push(l.length));
		expect(await s.purgeTracksFromStats(purged)).toBe(true);
		stop();
		const kept = queued.filter((_, i) => (i % 300) % 2 === 1).map((t) => t.path);
		expect(get(s.queueStore).map((t) => t.path)).toEqual(kept);
		expect(heard).toEqual([600, 300]);
		expect(writes.map((w) => (JSON.parse(w) as { path: string }[]).map((t) => t.path))).toEqual([kept]);
	});

	it('takes the tracks purged before a failure out of playlist, queue and the asking view', async () => {
		const s = await setup('yes');
		const { statsEpoch } = await import('$lib/shared/ipc');
		const epoch = get(statsEpoch);
		bridge.on('purge_tracks', () => {
			throw 'Purge failed for /m/keep.mp3: disk I/O error';
		});
		const told: string[][] = [];
		expect(await s.purgeTracksFromStats(['/m/a.mp3', '/m/keep.mp3', '/m/Café.mp3'], { onRemoved: (g) => told.push([...g]) })).toBe(false);
		expect(told).toEqual([['/m/a.mp3']]);
		expect(get(statsEpoch)).toBe(epoch + 1);
		expect(s.playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/m/Café.mp3', '/m/keep.mp3', '/m/stored-other.mp3']);
		expect(get(s.queueStore).map((t) => t.path)).toEqual(['/m/keep.mp3', s.nfd]);
		expect(get(s.toasts).map((t) => `${t.kind}: ${t.message}`)).toEqual(['error: Löschen fehlgeschlagen: Purge failed for /m/keep.mp3: disk I/O error']);
	});

	it.each([
		['the first path failed', 'Purge failed for /m/a: locked', ['/m/a', '/m/b'], []],
		['the second path failed', 'Purge failed for /m/b: locked', ['/m/a', '/m/b', '/m/c'], ['/m/a']],
		['no requested path is named', 'Command timed out', ['/m/a', '/m/b'], []],
		['a later path reads as the start of the named one', 'Purge failed for /m/x: y: locked', ['/m/x: y', '/m/x'], []],
		['an earlier path reads as the start of the named one', 'Purge failed for /m/x: y: locked', ['/m/x', '/m/x: y'], []]
	])('counts nothing as purged that may not be when %s', async (_case, error, requested, purged) => {
		const { purgedBeforeFailure } = await import('$lib/shared/purge');
		expect(purgedBeforeFailure(requested, error)).toEqual(purged);
	});

	it('answers false for nothing given, without asking', async () => {
		const s = await setup('yes');
		expect(await s.purgeTracksFromStats(['', ''])).toBe(false);
		expect(s.questions).toEqual([]);
	});
});
