// The queue panel's rules: clearing with its count, an entry leaving the queue once it sounds
// (and staying, with its reason, when it fails),
// duplicates removed one at a time, and the durations of rows and total.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import { meta } from '$lib/shared/testing/tracks';

let bridge: FakeBridge;
beforeEach(() => {
	bridge = installFakeBridge();
	bridge.on('play_track', ({ path }) => meta(String(path)));
	vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
	bridge.uninstall();
	vi.restoreAllMocks();
});

async function load() {
	const panel = await import('./queuePanel');
	const { queueStore } = await import('./queueStore');
	const { toasts } = await import('../shared/toast');
	const { get } = await import('svelte/store');
	return { ...panel, queueStore, list: () => get(queueStore).map((t) => t.path), messages: () => get(toasts).map((t) => t.message) };
}

describe('queue panel', () => {
	it('clears with the count and says so when empty', async () => {
		const { clearQueue, queueStore, messages } = await load();
		clearQueue();
		queueStore.addToQueue(meta('/a'));
		clearQueue();
		queueStore.addMultiple([meta('/a'), meta('/b')]);
		clearQueue();
		expect(messages()).toEqual(['Queue ist bereits leer.', '1 Track aus Queue entfernt.', '2 Tracks aus Queue entfernt.']);
	});

	it('keeps an entry until it sounds, then takes it out, so it is not played again next', async () => {
		const { playEntry, queueStore, list } = await load();
		queueStore.addMultiple([meta('/a'), meta('/b'), meta('/c')]);
		const playing = playEntry(1);
		await settle();
		expect(bridge.callsOf('play_track')[0]).toMatchObject({ path: '/b' });
		expect(list()).toEqual(['/a', '/b', '/c']);
		bridge.fire('player:position', 0.5);
		await playing;
		expect(list()).toEqual(['/a', '/c']);
	});

	it.each([
		["the playlist's next track: the list goes on after it, not with it again", '/m/1', 1],
		['a track the playlist holds further on: the list stays where it was', '/m/2', 0],
		['a track from elsewhere: the list stays where it was', '/q/x', 0]
	])('an entry clicked that is %s', async (_what, path, current) => {
		const { playEntry, queueStore, list } = await load();
		const { playlistStore } = await import('../playlist/playlistStore');
		bridge.on('get_track_stats_batch', () => ({}));
		playlistStore.clear();
		playlistStore.addTracks([meta('/m/0'), meta('/m/1'), meta('/m/2')]);
		playlistStore.setCurrentIndex(0);
		queueStore.clear();
		queueStore.addToQueue(meta(path));
		const playing = playEntry(0);
		await settle();
		bridge.fire('player:position', 0.5);
		await playing;
		expect(list()).toEqual([]);
		expect(playlistStore.getState().currentIndex).toBe(current);
		expect(playlistStore.getState().tracks[playlistStore.getNextIndex()]?.path).toBe(`/m/${current + 1}`);
	});

	// Its play reads the file's tags, which correct the playlist's record and so the queue's.
	it.each([
		['sounds: the copy played leaves, the other copy stays', () => bridge.fire('player:position', 0.5), ['/m/0', '/x'], undefined],
		['fails: it stays, with the reason on its row', () => bridge.fire('player:play-failed', { path: '/m/0', message: 'Pfad nicht gefunden: /m/0' }), ['/m/0', '/x', '/m/0'], 'Pfad nicht gefunden: /m/0']
	])('an entry whose file the playlist lists under older tags %s', async (_what, outcome, left, reason) => {
		const { playEntry, queueStore, list, entryFailures } = await load();
		const { playlistStore } = await import('../playlist/playlistStore');
		bridge.on('get_track_stats_batch', () => ({}));
		playlistStore.clear();
		playlistStore.addTracks([meta('/m/0', { title: 'Old', duration: 90 })]);
		bridge.on('play_track', ({ path }) => meta(String(path), { title: 'New', duration: 95 }));
		queueStore.clear();
		queueStore.addMultiple([meta('/m/0', { title: 'Old', duration: 90 }), meta('/x'), meta('/m/0', { title: 'Old', duration: 90 })]);
		const playing = playEntry(2);
		await settle();
		outcome();
		await playing;
		expect(list()).toEqual(left);
		expect(get(queueStore)[0]).toMatchObject({ title: 'New', duration: 95 });
		expect(get(entryFailures).get(get(queueStore)[2])).toBe(reason);
	});

	it('an entry played in its own window leaves once it sounds, also after the main window stored the queue with its tags corrected', async () => {
		const { playEntry, queueStore, list } = await load();
		const old = meta('/m/0', { title: 'Old' });
		queueStore.addMultiple([old, meta('/x'), old]);
		const playing = playEntry(2);
		await settle();
		// the main window read the file's tags as it started, and told every window so
		const corrected = meta('/m/0', { title: 'New' });
		bridge.storage.set('mavelin_queue', JSON.stringify([corrected, meta('/x'), corrected]));
		queueStore.loadFromStorage();
		bridge.fire('player:position', 0.5);
		await playing;
		expect(get(queueStore).map((t) => [t.path, t.title])).toEqual([['/m/0', 'New'], ['/x', 'x']]);
	});

	it.each([
		['the engine cannot play it', () => bridge.fire('player:play-failed', { path: '/b', message: 'Pfad nicht gefunden: /b' }), 'Pfad nicht gefunden: /b'],
		['its tags cannot be read', null, 'Die Datei ist beschädigt oder kein abspielbares Audioformat']
	])('keeps an entry whose play fails (%s), with the reason on it', async (_what, fail, reason) => {
		const { playEntry, queueStore, list, entryFailures } = await load();
		if (!fail)
			bridge.on('play_track', () => {
				throw 'Failed to open file: not audio';
			});
		queueStore.addMultiple([meta('/a'), meta('/b')]);
		const playing = playEntry(1);
		await settle();
		fail?.();
		await playing;
		expect(list()).toEqual(['/a', '/b']);
		const [, b] = get(queueStore);
		expect(get(entryFailures).get(b)).toBe(reason);
	});

	it('tells a screen reader of a failed entry once, in one region, not from its row', async () => {
		const { playEntry, queueStore, failureSaid, entryTitle } = await load();
		bridge.on('play_track', () => {
			throw 'Failed to open file: not audio';
		});
		queueStore.addMultiple([meta('/a'), meta('/b')]);
		await playEntry(1);
		const first = get(failureSaid);
		expect(first?.text).toBe(`${entryTitle(get(queueStore)[1])}: Die Datei ist beschädigt oder kein abspielbares Audioformat`);
		await playEntry(1);
		expect(get(failureSaid)?.id).toBe((first?.id ?? 0) + 1);
		// Rows are drawn anew as the list scrolls: an alert in a row would be read at each.
		const { render } = await import('svelte/server');
		const { default: QueuePanel } = await import('../components/queue/QueuePanel.svelte');
		const { body } = render(QueuePanel);
		const grid = body.slice(body.indexOf('role="grid"'), body.indexOf('class="failure-said'));
		expect(grid).toContain('class="failure');
		expect(grid).not.toContain('role="alert"');
		expect(body.match(/role="alert"/g)).toHaveLength(1);
		expect(body).toMatch(/<p class="failure-said[^"]*" role="alert">.*Die Datei ist beschädigt oder kein abspielbares Audioformat.*<\/p>/);
	});

	// Every row has the same buttons: a reader moving through them hears which entry each is for.
	it.each([
		['a desktop', '', ['Endgültig löschen', 'Aus Queue entfernen']],
		['a phone', 'Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile', ['Nach oben', 'Aus Queue entfernen']]
	])("names on %s the entry each row's buttons act on", async (_, userAgent, labels) => {
		vi.resetModules();
		vi.stubGlobal('navigator', { userAgent });
		try {
			const { queueStore } = await import('./queueStore');
			queueStore.addMultiple([meta('/m/a.mp3', { title: 'Eisblau' }), meta('/m/Nordlicht.flac', { title: ' ' })]);
			const { render } = await import('svelte/server');
			const { describedControls } = await import('$lib/shared/testing/descriptions');
			const { default: QueuePanel } = await import('../components/queue/QueuePanel.svelte');
			const { body } = render(QueuePanel);
			const buttons = describedControls(body, /<button[^>]*class="[^"]*\b(?:move-up|purge-entry|remove-entry)\b[^"]*"[^>]*>/);
			expect(buttons).toEqual(['Eisblau', 'Nordlicht.flac'].flatMap((entry) => labels.map((label) => [label, entry])));
		} finally {
			vi.unstubAllGlobals();
		}
	});

	it("draws a phone row's tile from the title when the artist is only blanks or invisible marks", async () => {
		vi.resetModules();
		vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile' });
		try {
			const { queueStore } = await import('./queueStore');
			queueStore.addMultiple([meta('/m/a.mp3', { title: 'Eisblau', artist: ' \u200b' }), meta('/m/Nordlicht.flac', { title: '\u2060', artist: '\ufeff' })]);
			const { render } = await import('svelte/server');
			const { default: QueuePanel } = await import('../components/queue/QueuePanel.svelte');
			const body = render(QueuePanel).body.replace(/<!--[^>]*-->/g, '');
			expect([...body.matchAll(/<span class="mono[^"]*"[^>]*>\s*(.*?)\s*<\/span>/gs)].map((m) => m[1])).toEqual(['EI', 'NF']);
		} finally {
			vi.unstubAllGlobals();
		}
	});

	it("leaves a phone row's artist of only blanks or invisible marks out of its second line", async () => {
		vi.resetModules();
		vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile' });
		try {
			const { queueStore } = await import('./queueStore');
			queueStore.addMultiple([
				meta('/m/a.mp3', { title: 'Eisblau', artist: ' \u200b', duration: 184 }),
				meta('/m/b.mp3', { title: 'Nordlicht', artist: ' Aurora ', duration: 65 }),
				meta('/m/c.mp3', { title: 'Polarlicht', artist: '\ufeff', duration: null })
			]);
			const { render } = await import('svelte/server');
			const { default: QueuePanel } = await import('../components/queue/QueuePanel.svelte');
			const body = render(QueuePanel).body.replace(/<!--[^>]*-->/g, '');
			expect([...body.matchAll(/<span class="t[ "][^>]*>.*?<\/span>\s*<small[^>]*>(.*?)<\/small>/gs)].map((m) => m[1])).toEqual(['3:04', 'Aurora · 1:05', '']);
		} finally {
			vi.unstubAllGlobals();
		}
	});

	it('the same record queued twice (the playlist menu queues its own) is two entries: a failure marks only the one played', async () => {
		const { playEntry, queueStore, entryFailures } = await load();
		bridge.on('play_track', () => {
			throw 'Failed to open file: not audio';
		});
		const a = meta('/a');
		queueStore.addToQueue(a);
		queueStore.addMultiple([meta('/x'), a]);
		await playEntry(2);
		const [first, , second] = get(queueStore);
		expect([get(entryFailures).get(first), get(entryFailures).get(second)]).toEqual([undefined, 'Die Datei ist beschädigt oder kein abspielbares Audioformat']);
	});

	it('removes only the second of two equal entries', async () => {
		const { queueStore, list } = await load();
		queueStore.addMultiple([meta('/a'), meta('/x'), meta('/a')]);
		queueStore.removeAt(2);
		expect(list()).toEqual(['/a', '/x']);
	});

	it('moves the entry pressed up, again on every press, the copy pressed of a track queued twice', async () => {
		const { moveEntryUp, queueStore } = await load();
		queueStore.addMultiple([meta('/a'), meta('/x'), meta('/y'), meta('/a')]);
		const [a, x, y, copy] = get(queueStore);
		// by record: the two entries of /a are equal in every field
		const order = () => get(queueStore).map((t) => [a, x, y, copy].indexOf(t));
		// two presses on the same entry's button take it up two places, not up and back
		expect([moveEntryUp(copy), moveEntryUp(copy)]).toEqual([2, 1]);
		expect(order()).toEqual([0, 3, 1, 2]);
		expect(moveEntryUp(copy)).toBe(0);
		expect(order()).toEqual([3, 0, 1, 2]);
		// first already, or left the queue (played, removed) since its row was drawn: nothing moves
		expect(moveEntryUp(copy)).toBe(-1);
		queueStore.removeAt(3);
		expect(moveEntryUp(y)).toBe(-1);
		expect(order()).toEqual([3, 0, 1]);
	});

	it('writes 62:05 on rows and 1:02:05 as the total of one such entry', async () => {
		const { rowClock, shortClock, totalClock, entryTitle, queueHue } = await load();
		expect(rowClock(3725)).toBe('62:05');
		expect(shortClock(3725)).toBe('62:05');
		expect(totalClock([meta('/a', { duration: 3725 })])).toBe('1:02:05');
		expect(totalClock([meta('/a', { duration: 65.6 })])).toBe('1:06');
		expect(rowClock(0)).toBe('--:--');
		const bare = meta('/m/file.ogg', { title: null, artist: null });
		expect(entryTitle(bare)).toBe('file.ogg');
		expect(queueHue(bare)).toBe([...'/m/file.ogg'].reduce((s, c) => s + c.charCodeAt(0), 0) % 360);
	});
});
