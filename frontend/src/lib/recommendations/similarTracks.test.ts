// The similar-track mix and the enrichment write, with the back end answering from a table.
import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { useFakeBridge, settle } from '$lib/shared/testing/fakeBridge';
import { meta } from '$lib/shared/testing/tracks';
import { fakeChangeLog } from '$lib/shared/testing/changeLog';
import type { TrackMetadata } from '$lib/shared/track';

const bridge = useFakeBridge();

describe('similar-track mix', () => {
	it.each([
		['found at once', [['/m/b.mp3', '/m/seed.mp3', '/m/gone.mp3', '/m/c.mp3', '/m/b.mp3']], false, ['/m/seed.mp3', '/m/b.mp3', '/m/c.mp3']],
		['found after one rebuild', [[], ['/m/c.mp3']], true, ['/m/seed.mp3', '/m/c.mp3']],
		['empty even after the rebuild', [[], []], true, ['/m/seed.mp3']],
		['search failing twice', ['fail', 'fail'], true, ['/m/seed.mp3']]
	])('%s', async (_name, answers, rebuilt, paths) => {
		const { buildSimilarMix } = await import('$lib/recommendations/similarTracks');
		let search = 0;
		bridge.on('find_nearest_neighbors', () => {
			const a = answers[search++];
			if (a === 'fail') throw 'Failed to search the vector index: empty';
			return (a as string[]).map((path) => ({ path, score: 0.9 }));
		});
		bridge.on('rebuild_vector_index', () => {
			throw 'Failed to rebuild: no features';
		});
		bridge.on('get_metadata', ({ path }) => {
			if (path === '/m/gone.mp3') throw 'Failed to open file';
			return meta(path as string);
		});
		const mix = await buildSimilarMix(meta('/m/seed.mp3'));
		expect(mix.rebuilt_index).toBe(rebuilt);
		expect(mix.tracks.map((t) => t.path)).toEqual(paths);
		expect(bridge.callsOf('find_nearest_neighbors')).toEqual(Array(rebuilt ? 2 : 1).fill({ path: '/m/seed.mp3', k: 40 }));
		expect(bridge.callsOf('rebuild_vector_index')).toHaveLength(rebuilt ? 1 : 0);
	});
});

describe('similar-track mix of a remote seed', () => {
	it.each([['peer://phone/%2Fm%2Fa.mp3'], ['source://subsonic/42'], ['https://radio.example/stream']])('%s: no rebuild of the whole index', async (path) => {
		const { buildSimilarMix } = await import('$lib/recommendations/similarTracks');
		bridge.on('find_nearest_neighbors', () => []);
		bridge.on('rebuild_vector_index', () => 0);
		const mix = await buildSimilarMix(meta(path));
		expect([mix.rebuilt_index, mix.tracks.map((t) => t.path)]).toEqual([false, [path]]);
		expect(bridge.callsOf('rebuild_vector_index')).toHaveLength(0);
	});
});

describe('similar-track mix of a library holding copies', () => {
	it('plays each song once: no copy of the seed, one of each neighbour; untagged files are no copies', async () => {
		const { buildSimilarMix } = await import('$lib/recommendations/similarTracks');
		const tags: Record<string, { artist: string | null; title: string | null }> = {
			'/backup/seed.flac': { artist: 'ÄRA', title: 'LIED' },
			'/m/n1.mp3': { artist: 'B', title: 'Other' },
			'/rip2/n1.flac': { artist: 'b', title: 'other' },
			'/m/x.mp3': { artist: null, title: 'Lied' },
			'/m/y.mp3': { artist: null, title: 'Lied' }
		};
		bridge.on('find_nearest_neighbors', () => Object.keys(tags).map((path) => ({ path, score: 0.9 })));
		bridge.on('get_metadata', ({ path }) => meta(path as string, tags[path as string]));
		const mix = await buildSimilarMix(meta('/m/seed.mp3', { artist: 'Ära', title: 'Lied' }));
		expect(mix.tracks.map((t) => t.path)).toEqual(['/m/seed.mp3', '/m/n1.mp3', '/m/x.mp3', '/m/y.mp3']);
	});

	// Each of an artist's albums opens with its own "Intro": the same artist and title, another
	// length, another song. Copies agree within 2 s, or one of them has no known length.
	it('takes a song of the same name but another length, and a copy by the length it has', async () => {
		const { buildSimilarMix } = await import('$lib/recommendations/similarTracks');
		const tags: Record<string, Partial<TrackMetadata>> = {
			'/m/intro2.mp3': { artist: 'B', title: 'Intro', duration: 95 },
			'/rip2/intro.flac': { artist: 'B', title: 'intro', duration: 61.5 },
			'/m/intro3.mp3': { artist: 'B', title: 'Intro', duration: 130 },
			'/backup/intro3.mp3': { artist: 'B', title: 'Intro', duration: null }
		};
		bridge.on('find_nearest_neighbors', () => Object.keys(tags).map((path) => ({ path, score: 0.9 })));
		bridge.on('get_metadata', ({ path }) => meta(path as string, tags[path as string]));
		const mix = await buildSimilarMix(meta('/m/intro.mp3', { artist: 'B', title: 'Intro', duration: 60 }));
		expect(mix.tracks.map((t) => t.path)).toEqual(['/m/intro.mp3', '/m/intro2.mp3', '/m/intro3.mp3']);
	});
});

describe('enrichment', () => {
	const proposal = (path: string, extra: Record<string, unknown> = {}) => ({ path, year: 1999, release_date: null, album: 'Alb', genre: '', confidence: 0.8, error: null, ...extra });

	async function loaded(proposals: unknown[], writes: (path: string) => void = () => {}) {
		const { AiEnrichState } = await import('$lib/recommendations/aiEnrich.svelte');
		const paths = proposals.map((p) => (p as { path: string }).path);
		bridge.on('get_metadata', ({ path }) => (path === '/m/unreadable.mp3' ? Promise.reject('x') : meta(path as string, { year: 1980, album: 'Old', genre: 'Rock' })));
		bridge.on('ai_enrich_metadata', () => proposals);
		const log = fakeChangeLog(bridge, writes);
		const st = new AiEnrichState(paths);
		await st.load();
		return Object.assign(st, { log });
	}

	it('ticks the fields with values and counts release-date-only proposals', async () => {
		const st = await loaded([proposal('/m/a.mp3'), proposal('/m/d.mp3', { year: null, album: null, release_date: '2001-05-02' }), proposal('/m/e.mp3', { error: 'Rate limited' }), proposal('/m/unreadable.mp3', { year: null, album: '' })]);
		expect(bridge.callsOf('ai_enrich_metadata')).toEqual([{ paths: ['/m/a.mp3', '/m/d.mp3', '/m/e.mp3', '/m/unreadable.mp3'], fields: ['year', 'release_date', 'album', 'genre'] }]);
		expect(st.ticks['/m/a.mp3']).toEqual({ year: true, release_date: false, album: true, genre: false });
		expect(st.current['/m/a.mp3']).toEqual({ year: '1980', album: 'Old', genre: 'Rock' });
		expect(st.current['/m/unreadable.mp3']).toEqual({ year: '', album: '', genre: '' });
		expect(st.toWrite.map((p) => p.path)).toEqual(['/m/a.mp3', '/m/d.mp3']);
	});

	it('asks for and writes a file selected twice once', async () => {
		const { AiEnrichState } = await import('$lib/recommendations/aiEnrich.svelte');
		bridge.on('get_metadata', ({ path }) => meta(path as string));
		// As the back end answers: one proposal per path asked for, in that order.
		bridge.on('ai_enrich_metadata', ({ paths }) => (paths as string[]).map((p) => proposal(p)));
		fakeChangeLog(bridge, () => {});
		const st = new AiEnrichState(['/m/a.mp3', '/m/b.mp3', '/m/a.mp3']);
		await st.load();
		expect(bridge.callsOf('ai_enrich_metadata')).toEqual([{ paths: ['/m/a.mp3', '/m/b.mp3'], fields: ['year', 'release_date', 'album', 'genre'] }]);
		expect(st.proposals.map((p) => p.path)).toEqual(['/m/a.mp3', '/m/b.mp3']);
		await st.confirm(() => {}, () => {});
		expect(bridge.callsOf('write_track_metadata').map((w) => w.path)).toEqual(['/m/a.mp3', '/m/b.mp3']);
	});

	it('writes three, one failing: nulls for unticked fields, the epoch bumped, undo of exactly the successes', async () => {
		const st = await loaded(['/m/1.mp3', '/m/2.mp3', '/m/3.mp3', '/m/4.mp3'].map((p) => proposal(p)), (path) => {
			if (path === '/m/2.mp3') throw 'Failed to write tags: read-only file';
			// The playing track's online lookup logs its write in between.
			if (path === '/m/3.mp3') st.log.logTag('/m/playing.mp3', { genre: 'Rock' });
		});
		st.ticks['/m/3.mp3'].album = false;
		const { statsEpoch } = await import('$lib/shared/ipc');
		const epoch = get(statsEpoch);
		const order: string[] = [];
		await st.confirm(() => order.push('applied'), () => order.push('closed'));
		expect(order).toEqual(['applied', 'closed']);
		expect(get(statsEpoch)).toBe(epoch + 1);
		const writes = bridge.callsOf('write_track_metadata');
		expect(writes.map((w) => w.path)).toEqual(['/m/1.mp3', '/m/2.mp3', '/m/3.mp3', '/m/4.mp3']);
		expect(writes[2]).toEqual({ path: '/m/3.mp3', title: null, artist: null, album: null, year: 1999, trackNumber: null, genre: null, releaseDate: null });
		expect(console.error).toHaveBeenCalledWith('write_track_metadata failed:', 'Failed to write tags: read-only file');
		const { toasts, runToastAction } = await import('$lib/shared/toast');
		const shown = get(toasts);
		expect(shown.map((t) => `${t.kind}: ${t.message}`)).toEqual([
			'success: 3 Tracks aktualisiert.',
			'error: 1 Track konnte nicht geschrieben werden — Details in der Konsole.'
		]);
		expect(shown[0].action?.label).toBe('Rückgängig');
		await runToastAction(shown[0]);
		await settle();
		expect(bridge.callsOf('undo_metadata_change')).toEqual([{ id: 4 }, { id: 3 }, { id: 1 }]);
		expect(get(toasts).at(-1)?.message).toBe('3 Änderungen rückgängig gemacht.');
	});

	it('undoes a release date written without a year or beside another one', async () => {
		const st = await loaded([proposal('/m/d.mp3', { year: null, album: null, release_date: '2001-05-02' }), proposal('/m/e.mp3', { year: 2000, release_date: '1999-05-12' })]);
		st.ticks['/m/d.mp3'].release_date = true;
		st.ticks['/m/e.mp3'].release_date = true;
		await st.confirm(() => {}, () => {});
		expect(st.log.entries.map((e) => JSON.parse(e.new_value).year)).toEqual([1999, 2001]);
		const { toasts, runToastAction } = await import('$lib/shared/toast');
		await runToastAction(get(toasts)[0]);
		await settle();
		expect(bridge.callsOf('undo_metadata_change')).toEqual([{ id: 2 }, { id: 1 }]);
		expect(get(toasts).at(-1)?.message).toBe('2 Änderungen rückgängig gemacht.');
	});

	it('shows the written tags in the playlist, and the old ones where the write failed', async () => {
		const st = await loaded([proposal('/m/1.mp3'), proposal('/m/2.mp3')], (path) => {
			if (path === '/m/2.mp3') throw 'Failed to write tags: read-only file';
		});
		const { playlistStore } = await import('$lib/playlist/playlistStore');
		playlistStore.addTracks([meta('/m/1.mp3', { album: 'Old', year: 1980 }), meta('/m/2.mp3', { album: 'Old', year: 1980 })]);
		bridge.on('get_metadata', ({ path }) => meta(path as string, { album: 'Alb', year: 1999 }));
		await st.confirm(() => {}, () => {});
		expect(playlistStore.getState().tracks.map((t) => `${t.album} ${t.year}`)).toEqual(['Alb 1999', 'Old 1980']);
	});

	it('writes nothing of an earlier answer while asking again or after asking again failed', async () => {
		const st = await loaded([proposal('/m/a.mp3'), proposal('/m/b.mp3')]);
		expect(st.toWrite).toHaveLength(2);
		let fail: (e: unknown) => void = () => {};
		bridge.on('ai_enrich_metadata', () => new Promise((_, reject) => (fail = reject)));
		const asking = st.load();
		await settle();
		expect([st.loading, st.toWrite.length]).toEqual([true, 0]);
		fail('Kein API-Key');
		await asking;
		expect([st.error, st.toWrite.length]).toEqual(['Kein API-Key', 0]);
		await st.confirm(() => {}, () => {});
		expect(bridge.callsOf('write_track_metadata')).toEqual([]);
	});

	it('writes no field that was deselected after the proposals arrived', async () => {
		const st = await loaded([proposal('/m/a.mp3'), proposal('/m/b.mp3', { album: null })]);
		st.toggleField('year');
		expect(st.toWrite.map((p) => p.path)).toEqual(['/m/a.mp3']);
		await st.confirm(() => {}, () => {});
		expect(bridge.callsOf('write_track_metadata')).toEqual([{ path: '/m/a.mp3', title: null, artist: null, album: 'Alb', year: null, trackNumber: null, genre: null, releaseDate: null }]);
		const { toasts } = await import('$lib/shared/toast');
		expect(get(toasts).map((t) => t.message)).toEqual(['1 Track aktualisiert.']);
		st.toggleField('year');
		expect(st.fields).toEqual(['year', 'release_date', 'album', 'genre']);
	});
});

describe('the similar-tracks dialog', () => {
	// The playlist's menu and the database's rows open it with one label, and a missing or
	// blank tag leaves no dangling dash before the rest.
	it.each([
		['artist and title', { artist: ' Adele ', title: ' Hello ' }, 'Adele – Hello'],
		['a title without an artist', { artist: null, title: 'Hello' }, 'Hello'],
		['a title beside a blank artist', { artist: ' \u200b', title: 'Hello' }, 'Hello'],
		['an artist without a title', { artist: 'Adele', title: null }, 'Adele – /m/x.mp3'],
		['no tags', { artist: null, title: null }, '/m/x.mp3'],
		['tags of only blanks or invisible marks', { artist: '\ufeff', title: ' \u200b ' }, '/m/x.mp3']
	])('names its source by %s', async (_name, tags, label) => {
		const { similarSourceLabel } = await import('$lib/recommendations/similarTracks');
		expect(similarSourceLabel({ path: '/m/x.mp3', ...tags })).toBe(label);
	});

	it.each([
		['tags as they are, without surrounding blanks', { title: ' Hello ', artist: 'Adele' }, { title: 'Hello', artist: 'Adele' }],
		['missing tags', { title: null, artist: null }, { title: '—', artist: '—' }],
		['tags of only blanks or invisible marks', { title: ' \u200b ', artist: '\ufeff\u200e' }, { title: '—', artist: '—' }]
	])('names a found track by %s', async (_name, tags, names) => {
		const { similarRowNames } = await import('$lib/recommendations/similarTracks');
		expect(similarRowNames(tags)).toEqual(names);
	});
});
