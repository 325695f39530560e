import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import type { Track } from '$lib/shared/track';

let bridge: FakeBridge;
let m: typeof import('./queueStore');
const listeners: ((e: { key: string | null }) => void)[] = [];
const t = (path: string) => ({ path, title: path }) as unknown as Track;
const stored = () => JSON.parse(bridge.storage.get('mavelin_queue') ?? 'null');

beforeEach(async () => {
	bridge = installFakeBridge({ page: false });
	listeners.length = 0;
	vi.stubGlobal('addEventListener', (name: string, fn: (e: { key: string | null }) => void) => {
		if (name === 'storage') listeners.push(fn);
	});
	vi.stubGlobal('removeEventListener', () => {});
	m = await import('./queueStore');
});
afterEach(() => {
	bridge.uninstall();
	vi.restoreAllMocks();
});

/** Local storage that refuses writes past 5 million characters in all, as Chromium's does. */
function limitStorage(): void {
	vi.spyOn(console, 'warn').mockImplementation(() => {});
	const QUOTA = 5_000_000;
	const setItem = (k: string, v: string) => {
		let used = k.length + v.length;
		for (const [key, value] of bridge.storage) if (key !== k) used += key.length + value.length;
		if (used > QUOTA) throw Object.assign(new Error('quota'), { name: 'QuotaExceededError', code: 22 });
		bridge.storage.set(k, v);
	};
	vi.stubGlobal('localStorage', { getItem: (k: string) => bridge.storage.get(k) ?? null, setItem, removeItem: (k: string) => bridge.storage.delete(k) });
}

/** A library's track record as the playlist holds it, with figures and tags. */
async function fullRecord(): Promise<(i: number) => Track> {
	const { meta } = await import('$lib/shared/testing/tracks');
	return (i: number): Track => ({
		...meta(`/home/user/Musik/Künstlername/Albumtitel (2019)/${String(i).padStart(5, '0')} - Ein Titel.flac`, {
			title: `Ein Titel ${i}`,
			artist: 'Künstlername',
			album: 'Albumtitel',
			duration: 245.3,
			year: 2019,
			genre: 'Rock',
			track_number: 1,
			track_total: 12,
			disc_number: 1,
			disc_total: 1,
			album_artist: 'Künstlername',
			file_size: 34567890,
			replaygain: { track_gain: -7.5, track_peak: 0.98, album_gain: -7.2, album_peak: 0.99 }
		}),
		stats: { play_count: 3, rating: 4, total_play_time: 700, skip_count: 0, complete_count: 3, seek_forward_count: 0, seek_backward_count: 0 },
		tags: ['abends']
	});
}

describe('queue store', () => {
	it('keeps order and repeats, and rewrites the entry after every change', () => {
		m.queueStore.addToQueue(t('/a'));
		m.queueStore.addMultiple([t('/b'), t('/a')]);
		expect(stored().map((x: Track) => x.path)).toEqual(['/a', '/b', '/a']);
		m.queueStore.move(0, 2);
		expect(get(m.queueTracks).map((x) => x.path)).toEqual(['/b', '/a', '/a']);
		m.queueStore.removeAt(0);
		expect(m.queueStore.peek()?.path).toBe('/a');
		expect(m.queueStore.dequeue()?.path).toBe('/a');
		expect(m.queueStore.dequeue()?.path).toBe('/a');
		expect(get(m.queueLength)).toBe(0);
		bridge.storage.set('mavelin_queue', 'stale');
		expect(m.queueStore.dequeue()).toBeNull();
		expect(bridge.storage.get('mavelin_queue')).toBe('[]');
	});

	it.each([
		['{}', ['/keep']],
		['not json', ['/keep']],
		['[{"path":"/x"}]', ['/x']],
		['[null,{"path":"/x"},"/y",{"path":5},{"title":"t"},{"path":""},{"path":"/z"}]', ['/x', '/z']]
	])('stored %s loads as %j', (text, want) => {
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		m.queueStore.addToQueue(t('/keep'));
		bridge.storage.set('mavelin_queue', text);
		m.queueStore.loadFromStorage();
		expect(get(m.queueTracks).map((x) => x.path)).toEqual(want);
		if (text === 'not json') expect(warn).toHaveBeenCalledWith('Failed to load queue:', expect.anything());
	});

	it('entries follow a file renamed or retagged, in this window or another, and keep their place', async () => {
		const { playlistStore } = await import('../playlist/playlistStore');
		m.queueStore.addMultiple([t('/m/a.mp3'), t('/m/b.mp3'), t('/M/A.mp3')]);
		// The playlist does not hold them: a rename from the database panel or the moved-files tool.
		playlistStore.renamePath('/m/a.mp3', '/m/Artist - Song.mp3');
		playlistStore.updateTrackMetadata('/m/b.mp3', { title: 'Neu' });
		const want = [
			{ path: '/m/Artist - Song.mp3', title: '/m/a.mp3' },
			{ path: '/m/b.mp3', title: 'Neu' },
			{ path: '/M/A.mp3', title: '/M/A.mp3' }
		];
		expect(get(m.queueTracks)).toEqual(want);
		expect(stored()).toEqual(want);
	});

	// A relink of a moved folder tells its renames one after the other, thousands of them:
	// each rewrote the stored queue, and every other window read the whole queue again for
	// each one.
	it('a relink of many files renames their entries in the order told and stores the queue once', async () => {
		const { playlistStore } = await import('../playlist/playlistStore');
		m.queueStore.addMultiple([t('/m/a.mp3'), t('/m/b.mp3'), t('/m/a.mp3'), t('/m/c.mp3')]);
		const writes: string[] = [];
		const setItem = bridge.storage.set.bind(bridge.storage);
		vi.spyOn(bridge.storage, 'set').mockImplementation((k: string, v: string) => {
			if (k === 'mavelin_queue') writes.push(v);
			return setItem(k, v);
		});
		playlistStore.renamePaths([
			{ from: '/m/a.mp3', to: '/n/a.mp3' },
			{ from: '/n/a.mp3', to: '/o/a.mp3' },
			{ from: '/m/b.mp3', to: '/m/c.mp3' },
			{ from: '/m/c.mp3', to: '/n/c.mp3' },
			{ from: '/m/zzz.mp3', to: '/n/zzz.mp3' }
		]);
		const want = [
			{ path: '/o/a.mp3', title: '/m/a.mp3' },
			{ path: '/n/c.mp3', title: '/m/b.mp3' },
			{ path: '/o/a.mp3', title: '/m/a.mp3' },
			{ path: '/n/c.mp3', title: '/m/c.mp3' }
		];
		expect(get(m.queueTracks)).toEqual(want);
		await Promise.resolve();
		expect(writes.map((w) => JSON.parse(w))).toEqual([want]);

		// The renamed entries are found again by their new names, after other changes too.
		m.queueStore.removeAt(0);
		playlistStore.renamePath('/o/a.mp3', '/p/a.mp3');
		playlistStore.renamePath('/n/c.mp3', '/p/c.mp3');
		await Promise.resolve();
		expect(stored()).toEqual([
			{ path: '/p/c.mp3', title: '/m/b.mp3' },
			{ path: '/p/a.mp3', title: '/m/a.mp3' },
			{ path: '/p/c.mp3', title: '/m/c.mp3' }
		]);
	});

	// A whole selection queued ("Alle in die Warteschlange", 10,000 tracks) is more text than
	// an origin's local storage holds (5 million characters in Chromium): the write failed,
	// the entry kept the queue before it, and a restart or another window showed that one.
	it('a queue too long for local storage in full is kept with what it shows and plays', async () => {
		limitStorage();
		const record = await fullRecord();
		m.queueStore.addToQueue(record(-1));
		m.queueStore.addMultiple(Array.from({ length: 10_000 }, (_, i) => record(i)));
		m.queueStore.dequeue();
		// In memory the records stay whole.
		expect(get(m.queueTracks)[0].stats?.rating).toBe(4);

		// The next start, or another window.
		const other = m.createQueueStore();
		other.loadFromStorage();
		const read = get(other);
		expect(read).toHaveLength(10_000);
		expect(read.map((t) => t.path)).toEqual(get(m.queueTracks).map((t) => t.path));
		expect(read[9_999]).toMatchObject({ title: 'Ein Titel 9999', artist: 'Künstlername', album: 'Albumtitel', duration: 245.3, bitrate: null, comment: null });
		// A short queue is written whole again.
		m.queueStore.clear();
		m.queueStore.addToQueue(record(1));
		expect(stored()).toEqual([record(1)]);
	});

	// A whole large library queued (60,000 tracks) is more than local storage holds even in
	// the short form: the entry kept the queue from before, tracks long played, which the next
	// start and the other windows then showed in place of what was queued.
	it('a queue too long even in short keeps its head, what plays next, as it moves on', async () => {
		limitStorage();
		const record = await fullRecord();
		const heads = () => get(m.queueTracks).map((t) => t.path);
		const readBack = () => {
			const other = m.createQueueStore();
			other.loadFromStorage();
			return get(other).map((t) => t.path);
		};
		m.queueStore.addMultiple([record(-2), record(-1)]);
		m.queueStore.dequeue();
		m.queueStore.addMultiple(Array.from({ length: 60_000 }, (_, i) => record(i)));

		const kept = readBack();
		expect(kept.length).toBeGreaterThan(10_000);
		expect(kept.length).toBeLessThan(60_001);
		expect(kept).toEqual(heads().slice(0, kept.length));
		expect(kept[0]).toBe(record(-1).path);

		// Tracks end, one is taken out, one moved up: the stored head follows each change.
		for (let i = 0; i < 3; i++) m.queueStore.dequeue();
		m.queueStore.removeAt(1);
		m.queueStore.move(5, 0);
		const after = readBack();
		expect(after.length).toBeGreaterThan(10_000);
		expect(after).toEqual(heads().slice(0, after.length));
		expect(after.slice(0, 3)).toEqual([record(8).path, record(2).path, record(4).path]);

		m.queueStore.clear();
		expect(stored()).toEqual([]);
	});

	// The queue's own window, or any other, reads only the stored head of a queue too long to
	// store whole: an edit there stored that head, the main window took it as the queue, and
	// every entry past it was gone without a word.
	it('an edit in a window that read only the head of a long queue keeps the rest of it', async () => {
		limitStorage();
		const record = await fullRecord();
		const paths = (l: Track[]) => l.map((x) => x.path);
		m.queueStore.addMultiple(Array.from({ length: 60_000 }, (_, i) => record(i)));
		const whole = paths(get(m.queueTracks));
		const otherWindow = () => {
			const w = m.createQueueStore();
			w.loadFromStorage();
			return w;
		};
		const tellMain = () => {
			for (const l of listeners) l({ key: 'mavelin_queue' });
			return paths(get(m.queueTracks));
		};

		const popOut = otherWindow();
		const head = paths(get(popOut));
		expect(head.length).toBeLessThan(60_000);
		expect(head).toEqual(whole.slice(0, head.length));

		// Taken out, moved up, and one added there, which goes to the end of the whole queue.
		popOut.removeAt(0);
		expect(tellMain()).toEqual(whole.slice(1));
		popOut.move(3, 0);
		const moved = [whole[4], whole[1], whole[2], whole[3], ...whole.slice(5)];
		expect(tellMain()).toEqual(moved);
		popOut.addToQueue(record(70_000));
		expect(tellMain()).toEqual([...moved, record(70_000).path]);

		// The main window moves on and stores the queue again; the other window follows and its
		// next edit still keeps the rest.
		m.queueStore.dequeue();
		popOut.loadFromStorage();
		expect(paths(get(popOut))[0]).toBe(whole[1]);
		popOut.removeAt(1);
		expect(tellMain()).toEqual([whole[1], whole[3], ...whole.slice(5), record(70_000).path]);
		popOut.removeWhere((x) => x.path === whole[3] || x.path === whole[5]);
		expect(tellMain()).toEqual([whole[1], ...whole.slice(6), record(70_000).path]);

		// More queued there than storage holds past the head: the rest stays all the same, and
		// what fits of the new tracks follows it.
		const before = paths(get(m.queueTracks));
		const more = Array.from({ length: 20_000 }, (_, i) => record(80_000 + i));
		otherWindow().addMultiple(more);
		const merged = tellMain();
		expect(merged.slice(0, before.length)).toEqual(before);
		expect(merged.slice(before.length)).toEqual(paths(more).slice(0, merged.length - before.length));

		// A clear there clears the whole queue.
		otherWindow().clear();
		expect(tellMain()).toEqual([]);
	});

	// Queued from a paired device's library, a track is registered there and then; after a
	// restart nothing fetched its tags and gains before its turn, and it played at the fallback
	// gain, under its file name and with no length.
	it('the tracks of a paired device read back at a start are registered, once', async () => {
		const entry = (path: string) => ({ path, title: 'Titel' });
		bridge.storage.set('mavelin_queue', JSON.stringify([entry('peer://dev/a.flac'), entry('/m/b.mp3'), entry('peer://dev/c.flac')]));
		m.queueStore.loadFromStorage();
		const want = [{ tracks: [{ path: 'peer://dev/a.flac', audio_hash: null }, { path: 'peer://dev/c.flac', audio_hash: null }] }];
		await vi.waitFor(() => expect(bridge.callsOf('peer_tracks_register')).toEqual(want));
		// Another window's change: the track it queued was registered where it was queued.
		bridge.storage.set('mavelin_queue', JSON.stringify([entry('peer://dev/a.flac'), entry('peer://dev/d.flac')]));
		for (const l of listeners) l({ key: 'mavelin_queue' });
		expect(get(m.queueTracks).map((x) => x.path)).toEqual(['peer://dev/a.flac', 'peer://dev/d.flac']);
		expect(bridge.callsOf('peer_tracks_register')).toEqual(want);
	});

	it('follows another window changing the entry', () => {
		bridge.storage.set('mavelin_queue', JSON.stringify([t('/other')]));
		for (const l of listeners) l({ key: 'v8_language' });
		expect(get(m.queueLength)).toBe(0);
		for (const l of listeners) l({ key: 'mavelin_queue' });
		expect(get(m.queueTracks).map((x) => x.path)).toEqual(['/other']);
	});

	// The browser tells the other windows of a stored queue a moment later. An edit made in
	// that moment, on the list a window still showed, was stored over the newer one: the
	// track the main window had just taken out to play came back, one queued there was gone,
	// and an entry taken out or moved by its place there was the wrong one.
	it('an edit in one window before it heard of another window\'s change starts from that change', () => {
		const paths = (l: Track[]) => l.map((x) => x.path);
		const storedPaths = () => paths(stored());
		const main = m.queueStore;
		main.addMultiple([t('/a'), t('/b'), t('/c')]);
		const panel = m.createQueueStore();
		panel.loadFromStorage();

		main.dequeue();
		panel.addToQueue(t('/d'));
		expect(storedPaths()).toEqual(['/b', '/c', '/d']);
		main.addToQueue(t('/e'));
		expect(storedPaths()).toEqual(['/b', '/c', '/d', '/e']);

		// Shown there: b c d; the main window plays b meanwhile. Taken out there: c.
		main.dequeue();
		expect(paths(get(panel))).toEqual(['/b', '/c', '/d']);
		panel.removeAt(1);
		expect(storedPaths()).toEqual(['/d', '/e']);
		// Shown there: d e; the main window plays d. Moved there: e before d, which is gone.
		main.dequeue();
		main.addMultiple([t('/f'), t('/g')]);
		panel.removeAt(0);
		expect(storedPaths()).toEqual(['/e', '/f', '/g']);
		for (const l of listeners) l({ key: 'mavelin_queue' });
		main.dequeue();
		panel.move(2, 0);
		expect(storedPaths()).toEqual(['/g', '/f']);
		panel.move(5, 0);
		expect(storedPaths()).toEqual(['/g', '/f']);
		for (const l of listeners) l({ key: 'mavelin_queue' });
		expect(paths(get(main))).toEqual(['/g', '/f']);
		expect(paths(get(panel))).toEqual(['/g', '/f']);

		// The main window plays the head it shows, g, which was moved down there meanwhile:
		// g leaves the queue, not f. Taken out there meanwhile, it leaves nothing else.
		panel.move(0, 1);
		expect(main.dequeue()?.path).toBe('/g');
		expect(storedPaths()).toEqual(['/f']);
		for (const l of listeners) l({ key: 'mavelin_queue' });
		main.addToQueue(t('/h'));
		panel.loadFromStorage();
		panel.removeAt(0);
		expect(main.dequeue()).toBeNull();
		expect(storedPaths()).toEqual(['/h']);
	});
});
