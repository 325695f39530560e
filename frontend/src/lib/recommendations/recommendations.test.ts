// The recommendation store and card: clamped scores, single-flight loads, impressions of
// each path once, dismissing from both lists, and playing or queueing the card's track.
import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { useFakeBridge, settle } from '$lib/shared/testing/fakeBridge';
import { meta } from '$lib/shared/testing/tracks';

const bridge = useFakeBridge();

const pred = (path: string, extra: Record<string, unknown> = {}) => ({ path, title: 'T', artist: 'A', reason: 'Ähnlich', score: 0.5, confidence: 50, plays: 0, rating: null, year: null, genre: null, ...extra });

describe('recommendations', () => {
	it.each([
		['a score above 1 and a confidence of 250', { score: 1.3, confidence: 250 }, [1, 1, 100]],
		['a missing score', { score: undefined, confidence: undefined }, [0, 0, 0]],
		['a negative score', { score: -0.2, confidence: 40 }, [0, 0.4, 0]]
	])('clamps %s', async (_, extra, [score, confidence, p]) => {
		const { toRecommendation, matchPercent } = await import('./recommendations');
		const r = toRecommendation(pred('/a', extra));
		expect([r.score, r.confidence, matchPercent(r)]).toEqual([score, confidence, p]);
	});

	it.each([
		['artist and title', { plays: 1, rating: 3, year: 1999, genre: 'Jazz' }, 'A – T', '1 Wiedergabe · ★★★ · 1999 · Jazz'],
		['only a title', { plays: 4, artist: null }, 'T', '4 Wiedergaben'],
		['neither: the file name without extension', { title: null, artist: null }, 'x.y', ''],
		// Another program's scale left in the column (0–255, 0–100): five stars at most.
		['a rating of 255 stored by another program', { rating: 255 }, 'A – T', '★★★★★']
	])('writes the title and meta lines with %s', async (_, extra, title, metaLine) => {
		const { toRecommendation, recTitleLine, recMetaLine } = await import('./recommendations');
		const r = toRecommendation(pred('/m/x.y.mp3', extra));
		expect([recTitleLine(r), recMetaLine(r)]).toEqual([title, metaLine]);
	});

	it('shares one request between loads in flight and keeps the list on a failure', async () => {
		let release: (v: unknown) => void = () => {};
		bridge.on('get_recommendations', () => new Promise((r) => (release = r)));
		const { createRecommendationStore } = await import('./recommendations');
		const store = createRecommendationStore();
		const a = store.loadForYou();
		const b = store.loadForYou();
		expect(a).toBe(b);
		await settle();
		expect(get(store).loading).toEqual({ forYou: true, discover: false });
		release([pred('/a'), pred('/b')]);
		await a;
		expect(bridge.callsOf('get_recommendations')).toEqual([{ mode: 'for_you', limit: 15 }]);
		bridge.on('get_recommendations', () => {
			throw 'Prediction failed';
		});
		await store.loadForYou();
		expect(get(store)).toMatchObject({ loading: { forYou: false }, error: { forYou: 'Prediction failed', discover: null } });
		expect(get(store).forYou.map((r) => r.track_path)).toEqual(['/a', '/b']);
	});

	// The panel loads "Für Dich" on opening; a slow discovery list must not read as empty
	// when that answer lands, nor one list's failure stand above the other.
	it('keeps each list its own loading and failure', async () => {
		let release: (v: unknown) => void = () => {};
		bridge.on('get_recommendations', () => new Promise((r) => (release = r)));
		bridge.on('get_recommendations_discover', () => {
			throw 'feature store locked';
		});
		const { createRecommendationStore } = await import('./recommendations');
		const store = createRecommendationStore();
		const forYou = store.loadForYou();
		await store.loadDiscover();
		expect(get(store)).toMatchObject({ loading: { forYou: true, discover: false }, error: { forYou: null, discover: 'feature store locked' } });
		bridge.on('get_recommendations_discover', () => new Promise(() => {}));
		void store.loadDiscover();
		release([pred('/a')]);
		await forYou;
		expect(get(store)).toMatchObject({ loading: { forYou: false, discover: true }, error: { forYou: null } });
	});

	it('dismisses from both lists; a failed ignore tells the user', async () => {
		bridge.on('get_recommendations', () => [pred('/a'), pred('/b')]);
		bridge.on('get_recommendations_discover', () => [pred('/b')]);
		bridge.on('ignore_track', () => {
			throw 'locked';
		});
		const { createRecommendationStore } = await import('./recommendations');
		const { toasts } = await import('../shared/toast');
		const store = createRecommendationStore();
		await store.loadForYou();
		await store.loadDiscover();
		store.dismiss('/b');
		expect([get(store).forYou.length, get(store).discover.length]).toEqual([1, 0]);
		expect(await store.ignoreTrack('/b')).toBe(false);
		expect(bridge.callsOf('ignore_track')).toEqual([{ trackPath: '/b' }]);
		expect(get(toasts).map((t) => t.message)).toEqual(['Ausblenden fehlgeschlagen: locked']);
	});

	it('keeps a card hidden while its list was still loading; a failed ignore lets it back', async () => {
		let release: (v: unknown) => void = () => {};
		bridge.on('get_recommendations_discover', () => [pred('/a'), pred('/b')]);
		const { createRecommendationStore } = await import('./recommendations');
		const store = createRecommendationStore();
		await store.loadDiscover();
		bridge.on('get_recommendations_discover', () => new Promise((r) => (release = r)));
		const reload = store.loadDiscover();
		await settle();
		bridge.on('ignore_track', () => null);
		store.dismiss('/a');
		await store.ignoreTrack('/a');
		// Computed before the ignore was written.
		release([pred('/a'), pred('/b')]);
		await reload;
		expect(get(store).discover.map((r) => r.track_path)).toEqual(['/b']);

		bridge.on('ignore_track', () => {
			throw 'locked';
		});
		store.dismiss('/b');
		await store.ignoreTrack('/b');
		bridge.on('get_recommendations_discover', () => [pred('/b')]);
		await store.loadDiscover();
		expect(get(store).discover.map((r) => r.track_path)).toEqual(['/b']);
	});

	// A window left open for weeks: the ignore ends after its days, and the back end may
	// recommend the track again. Hiding it here only bridges the answers that may have been
	// computed before the ignore was written.
	it('lets a hidden card back once its ignore is over, not while a load begun before it was written answers', async () => {
		bridge.on('get_recommendations_discover', () => [pred('/a'), pred('/b')]);
		const { createRecommendationStore } = await import('./recommendations');
		const store = createRecommendationStore();
		await store.loadDiscover();
		let landed: (v: unknown) => void = () => {};
		bridge.on('ignore_track', () => new Promise((r) => (landed = r)));
		store.dismiss('/a');
		const ignoring = store.ignoreTrack('/a');
		let release: (v: unknown) => void = () => {};
		bridge.on('get_recommendations_discover', () => new Promise((r) => (release = r)));
		const reload = store.loadDiscover();
		await settle();
		landed(null);
		expect(await ignoring).toBe(true);
		release([pred('/a'), pred('/b')]);
		await reload;
		expect(get(store).discover.map((r) => r.track_path)).toEqual(['/b']);

		bridge.on('get_recommendations_discover', () => [pred('/a'), pred('/b')]);
		await store.loadDiscover();
		expect(get(store).discover.map((r) => r.track_path)).toEqual(['/a', '/b']);
	});

	it('reports each shown path once per panel, across tabs and reloads', async () => {
		bridge.on('record_recommendation_impressions', () => null);
		const { createRecommendationStore, toRecommendation, unseenPaths } = await import('./recommendations');
		const store = createRecommendationStore();
		const shown = new Set<string>();
		const show = (paths: string[], source: 'for-you' | 'discover') => store.reportShown(unseenPaths(paths.map((p) => toRecommendation(pred(p))), shown), source);
		await show(['/a', '/b'], 'for-you');
		await show(['/b', '/c'], 'discover');
		await show(['/a', '/b'], 'for-you');
		const sent = bridge.callsOf('record_recommendation_impressions').map((c) => c.impressions as { track_path: string; source: string; rec_uuid: string; context: null }[]);
		expect(sent.map((l) => l.map((i) => `${i.source}:${i.track_path}`))).toEqual([['for-you:/a', 'for-you:/b'], ['discover:/c']]);
		expect(new Set(sent.flat().map((i) => i.rec_uuid)).size).toBe(3);
		expect(sent[0][0].context).toBeNull();
	});

	// A card renamed or retagged under it (the tag dialog, a name fix, a relink) acts on the
	// file as it is now, also when the rename came while its list was loading.
	it('follows a file renamed or retagged while its card is listed or loading', async () => {
		bridge.on('get_recommendations', () => [pred('/m/a.mp3'), pred('/m/b.mp3')]);
		bridge.on('get_recommendations_discover', () => [pred('/m/a.mp3')]);
		bridge.on('get_metadata', ({ path }) => {
			if (path === '/m/a.mp3') throw 'No such file';
			return meta(String(path));
		});
		bridge.on('play_track', ({ path }) => meta(String(path)));
		bridge.on('ignore_track', () => null);
		const { createRecommendationStore, playRecommendation } = await import('./recommendations');
		const { playlistStore } = await import('../playlist/playlistStore');
		const store = createRecommendationStore();
		await store.loadForYou();
		await store.loadDiscover();
		playlistStore.renamePath('/m/a.mp3', '/m/A (live).mp3');
		playlistStore.updateTrackMetadata('/m/b.mp3', { title: 'Neu', genre: 'Jazz' });
		expect(get(store).forYou.map((r) => [r.track_path, r.title, r.genre])).toEqual([
			['/m/A (live).mp3', 'T', null],
			['/m/b.mp3', 'Neu', 'Jazz']
		]);
		expect(get(store).discover.map((r) => r.track_path)).toEqual(['/m/A (live).mp3']);
		await playRecommendation(get(store).forYou[0], undefined);
		expect(bridge.callsOf('play_track').map((c) => c.path)).toEqual(['/m/A (live).mp3']);

		// Renamed onto a path the list holds already: one card (they are keyed by path).
		playlistStore.renamePath('/m/b.mp3', '/m/A (live).mp3');
		expect(get(store).forYou.map((r) => r.track_path)).toEqual(['/m/A (live).mp3']);

		let release: (v: unknown) => void = () => {};
		bridge.on('get_recommendations', () => new Promise((r) => (release = r)));
		const loading = store.loadForYou();
		await settle();
		playlistStore.renamePath('/m/c.mp3', '/m/C.mp3');
		release([pred('/m/c.mp3'), pred('/m/d.mp3')]);
		await loading;
		expect(get(store).forYou.map((r) => r.track_path)).toEqual(['/m/C.mp3', '/m/d.mp3']);
	});

	it('shows the stars given elsewhere while its card is listed', async () => {
		bridge.on('get_recommendations', () => [pred('/m/a.mp3', { rating: 2, plays: 3 }), pred('/m/b.mp3')]);
		const { createRecommendationStore, recMetaLine } = await import('./recommendations');
		const { broadcastRating } = await import('../shared/ipc');
		const store = createRecommendationStore();
		await store.loadForYou();
		const metaLines = () => get(store).forYou.map((r) => recMetaLine(r));
		broadcastRating('/m/a.mp3', 5, { otherWindows: false });
		expect(metaLines()).toEqual(['3 Wiedergaben · ★★★★★', '']);
		broadcastRating('/m/a.mp3', 0, { otherWindows: false });
		expect(metaLines()).toEqual(['3 Wiedergaben', '']);
	});

	// "Endgültig löschen" in the playlist or the library of a recommended track, or of its copy:
	// the card stays, as a load would bring it, without the plays and stars the purge took.
	it('shows a track purged elsewhere without the plays and stars the purge took', async () => {
		const { confirmRequest, resolveConfirm } = await import('$lib/shared/confirm');
		confirmRequest.subscribe((q) => q && queueMicrotask(() => resolveConfirm(true)));
		bridge.on('get_recommendations', () => [pred('/m/a.mp3', { plays: 12, rating: 4 }), pred('/m/b.mp3', { plays: 2, rating: 3 })]);
		bridge.on('get_recommendations_discover', () => [pred('/old/A.mp3', { plays: 1, rating: 5 })]);
		bridge.on('purge_tracks', () => [{ paths: ['/m/a.mp3', '/old/A.mp3'], rows: 9 }]);
		const { recommendations, recMetaLine } = await import('./recommendations');
		const { purgeTracksFromStats } = await import('../shared/purge');
		await recommendations.loadForYou();
		await recommendations.loadDiscover();
		expect(await purgeTracksFromStats(['/m/a.mp3'])).toBe(true);
		const metaLines = (list: 'forYou' | 'discover') => get(recommendations)[list].map((r) => [r.track_path, recMetaLine(r)]);
		expect(metaLines('forYou')).toEqual([
			['/m/a.mp3', ''],
			['/m/b.mp3', '2 Wiedergaben · ★★★']
		]);
		expect(metaLines('discover')).toEqual([['/old/A.mp3', '']]);
	});

	// The predictor takes a while over a large library: what the user changed meanwhile (stars
	// given in the player, a retag, two renames one after the other) is newer than the answer.
	it('keeps the stars, tags and names changed while its list was loading', async () => {
		let release: (v: unknown) => void = () => {};
		bridge.on('get_recommendations', () => new Promise((r) => (release = r)));
		const { createRecommendationStore, recMetaLine } = await import('./recommendations');
		const { broadcastRating } = await import('../shared/ipc');
		const { playlistStore } = await import('../playlist/playlistStore');
		const store = createRecommendationStore();
		const loading = store.loadForYou();
		await settle();
		broadcastRating('/m/a.mp3', 5, { otherWindows: false });
		broadcastRating('/m/b.mp3', 0, { otherWindows: false });
		playlistStore.updateTrackMetadata('/m/b.mp3', { title: 'Neu' });
		playlistStore.renamePath('/m/c.mp3', '/m/c2.mp3');
		playlistStore.renamePath('/m/c2.mp3', '/m/c3.mp3');
		release([pred('/m/a.mp3', { rating: 2, plays: 3 }), pred('/m/b.mp3', { rating: 4 }), pred('/m/c.mp3')]);
		await loading;
		expect(get(store).forYou.map((r) => [r.track_path, r.title, recMetaLine(r)])).toEqual([
			['/m/a.mp3', 'T', '3 Wiedergaben · ★★★★★'],
			['/m/b.mp3', 'Neu', ''],
			['/m/c3.mp3', 'T', '']
		]);

		// Once no list loads, an old change is not laid over a later answer.
		bridge.on('get_recommendations', () => [pred('/m/a.mp3', { rating: 1 })]);
		await store.loadForYou();
		expect(get(store).forYou.map((r) => r.rating)).toEqual([1]);
	});

	// The panel opened again shows "loading" over the list kept from before: only what the
	// fresh answer puts on screen counts as shown.
	it('reports only the list on screen: none while it reloads or after its load failed', async () => {
		bridge.on('get_recommendations', () => [pred('/old'), pred('/both')]);
		const { createRecommendationStore, listOnScreen, unseenPaths } = await import('./recommendations');
		const store = createRecommendationStore();
		await store.loadForYou();
		let release: (v: unknown) => void = () => {};
		bridge.on('get_recommendations', () => new Promise((r) => (release = r)));
		const shown = new Set<string>();
		const reported = () => unseenPaths(listOnScreen(get(store), 'forYou'), shown);
		const loading = store.loadForYou();
		expect(reported()).toEqual([]);
		release([pred('/both'), pred('/new')]);
		await loading;
		expect(reported()).toEqual(['/both', '/new']);
		bridge.on('get_recommendations_discover', () => {
			throw 'feature store locked';
		});
		await store.loadDiscover();
		expect(listOnScreen(get(store), 'discover')).toEqual([]);
	});

	// A file whose tags are slow to read (a network share, a busy disk) must not start playing
	// over the card the user chose after it.
	it('plays the card pressed last, not one whose file was still being read', async () => {
		let releaseSlow: () => void = () => {};
		bridge.on('play_track', ({ path }) => meta(String(path)));
		bridge.on('get_metadata', ({ path }) => (path === '/slow' ? new Promise((r) => (releaseSlow = () => r(meta('/slow')))) : meta(String(path))));
		const { toRecommendation, playRecommendation } = await import('./recommendations');
		const { playlistStore } = await import('../playlist/playlistStore');
		const first = playRecommendation(toRecommendation(pred('/slow')), undefined);
		await settle();
		await playRecommendation(toRecommendation(pred('/fast')), undefined);
		releaseSlow();
		await first;
		expect(bridge.callsOf('play_track').map((c) => c.path)).toEqual(['/fast']);
		expect(playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/fast']);
		expect(playlistStore.getState().currentIndex).toBe(0);
	});

	it('queues cards in the order they were pressed, also when the first file is slow to read', async () => {
		let releaseSlow: () => void = () => {};
		bridge.on('get_metadata', ({ path }) => (path === '/slow' ? new Promise((r) => (releaseSlow = () => r(meta('/slow')))) : meta(String(path))));
		const { toRecommendation, queueRecommendation } = await import('./recommendations');
		const { queueStore } = await import('../queue/queueStore');
		const first = queueRecommendation(toRecommendation(pred('/slow')), undefined);
		await settle();
		const second = queueRecommendation(toRecommendation(pred('/fast')), undefined);
		await settle();
		releaseSlow();
		await Promise.all([first, second]);
		expect(get(queueStore).map((t) => t.path)).toEqual(['/slow', '/fast']);
	});

	it('plays a track already in the playlist without adding it, and reads one that is not', async () => {
		bridge.on('play_track', ({ path }) => meta(String(path)));
		bridge.on('get_metadata', ({ path }) => {
			if (path === '/gone') throw 'unreadable';
			return meta(String(path));
		});
		const { toRecommendation, playRecommendation, queueRecommendation } = await import('./recommendations');
		const { playlistStore } = await import('../playlist/playlistStore');
		const { queueStore } = await import('../queue/queueStore');
		playlistStore.addTracks([meta('/x'), meta('/a')]);
		const actions: string[] = [];
		const onImpression = (p: string, a: string) => void actions.push(`${a}:${p}`);
		await playRecommendation(toRecommendation(pred('/a')), onImpression);
		expect([playlistStore.getState().tracks.length, playlistStore.getState().currentIndex]).toEqual([2, 1]);
		await playRecommendation(toRecommendation(pred('/new')), onImpression);
		expect([playlistStore.getState().tracks.length, playlistStore.getState().currentIndex]).toEqual([3, 2]);
		await playRecommendation(toRecommendation(pred('/gone')), onImpression);
		const { toasts } = await import('../shared/toast');
		const errors = () => get(toasts).filter((t) => t.kind === 'error').map((t) => t.message);
		const told = errors().length;
		await queueRecommendation(toRecommendation(pred('/gone')), onImpression);
		expect(get(queueStore)).toHaveLength(0);
		// queued, the gone card says so too
		expect(errors().slice(told)).toEqual(['Der Titel konnte nicht gelesen werden.']);
		expect(bridge.callsOf('play_track').map((c) => c.path)).toEqual(['/a', '/new']);
		expect(actions).toEqual(['Clicked:/a', 'Clicked:/new', 'Clicked:/gone', 'Queued:/gone']);
	});

	// The card's file went since the list was made: its play is told as failed, not ignored.
	it('says a card whose file cannot be read did not play, once, and not when a later card was pressed meanwhile', async () => {
		let refuseSlow: () => void = () => {};
		bridge.on('play_track', ({ path }) => meta(String(path)));
		bridge.on('get_metadata', ({ path }) =>
			path === '/m/gone.mp3'
				? Promise.reject('Failed to open file: No such file or directory')
				: path === '/m/slow.mp3'
					? new Promise((_, no) => (refuseSlow = () => no('Failed to open file: I/O error')))
					: meta(String(path))
		);
		const { toRecommendation, playRecommendation } = await import('./recommendations');
		const { toasts } = await import('../shared/toast');
		const errors = () => get(toasts).filter((t) => t.kind === 'error').map((t) => t.message);
		await playRecommendation(toRecommendation(pred('/m/gone.mp3')), undefined);
		expect(errors()).toEqual(['Track konnte nicht abgespielt werden: gone.mp3 — Failed to open file: No such file or directory']);
		const slow = playRecommendation(toRecommendation(pred('/m/slow.mp3')), undefined);
		await settle();
		await playRecommendation(toRecommendation(pred('/m/b.mp3')), undefined);
		refuseSlow();
		await slow;
		expect(errors()).toHaveLength(1);
		expect(bridge.callsOf('play_track').map((c) => c.path)).toEqual(['/m/b.mp3']);
	});
});
