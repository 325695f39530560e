// The lyrics panel's lookups against a stubbed bridge: the order of the three places, the
// gate of the online service, stale answers after a track change, and the export texts.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { useFakeBridge } from '$lib/shared/testing/fakeBridge';
import { meta } from '$lib/shared/testing/tracks';
import { stubReducedMotion } from '$lib/shared/testing/motionQuery';
import { INSTRUMENTAL, LOCAL_NOTHING, NOT_FOUND, NO_CONNECTION, NO_STATION_LYRICS, NO_TAGS, SERVICE_BUSY, centreLine, currentLine, exportBaseName, exportContents, sidecarPath } from './lyrics';

// Loaded after the fake bridge, which resets the modules.
const createLyrics = async () => (await import('./lyrics')).createLyrics();

const bridge = useFakeBridge();

const timed = { synced: true, lines: [{ time: 1, text: 'eins' }, { time: 3, text: 'zwei' }], plain: null };
const refuse = () => {
	throw 'nothing';
};

describe('where lyrics come from', () => {
	it('takes the side file first and asks nothing else', async () => {
		bridge.on('get_lyrics_from_lrc', ({ path }) => (path === '/m/Song.lrc' ? timed : refuse()));
		const l = await createLyrics();
		await l.load(meta('/m/Song.flac', { artist: 'A', title: 'T' }));
		expect(get(l.state)).toMatchObject({ lines: timed.lines, source: '{src} · synchronisiert', src: '.lrc', busy: false, message: null });
		expect(bridge.callsOf('get_lyrics')).toHaveLength(0);
	});

	it('shows a plain side file as plain, then the tags when the side file has nothing', async () => {
		bridge.on('get_lyrics_from_lrc', () => ({ synced: false, lines: [], plain: 'nur Text' }));
		const l = await createLyrics();
		await l.load(meta('/m/a.mp3'));
		expect(get(l.state)).toMatchObject({ plain: 'nur Text', source: '{src} · plain', src: '.lrc' });
		bridge.on('get_lyrics_from_lrc', () => ({ synced: true, lines: [], plain: '' }));
		bridge.on('get_lyrics', () => timed);
		await l.load(meta('/m/b.mp3'));
		expect(get(l.state)).toMatchObject({ lines: timed.lines, src: 'Tag', plain: null });
	});

	it('with the online lookup off offers the button, which asks explicitly', async () => {
		bridge.on('get_lyrics_from_lrc', refuse);
		bridge.on('get_lyrics', refuse);
		bridge.on('get_setting', () => 'false');
		bridge.on('fetch_lyrics_online', () => timed);
		const l = await createLyrics();
		await l.load(meta('/m/a.mp3', { artist: 'A', title: 'T', album: '', duration: 200.6 }));
		expect(get(l.state)).toMatchObject({ message: LOCAL_NOTHING, source: 'lokal · nichts gefunden', pending: { artist: 'A', title: 'T', album: null, duration: 201 } });
		expect(bridge.callsOf('fetch_lyrics_online')).toHaveLength(0);
		await l.searchOnline();
		expect(bridge.callsOf('fetch_lyrics_online')).toEqual([{ artist: 'A', title: 'T', album: null, duration: 201, explicit: true }]);
		expect(get(l.state)).toMatchObject({ src: 'online', lines: timed.lines, pending: null, busy: false });
	});

	it('an explicit search that finds nothing offers the button again', async () => {
		bridge.on('get_lyrics_from_lrc', refuse);
		bridge.on('get_lyrics', refuse);
		bridge.on('get_setting', () => null);
		bridge.on('fetch_lyrics_online', refuse);
		const l = await createLyrics();
		await l.load(meta('/m/a.mp3', { artist: 'A', title: 'T' }));
		await l.searchOnline();
		expect(get(l.state)).toMatchObject({ message: NOT_FOUND, source: 'nicht gefunden', busy: false, pending: { artist: 'A' } });
	});

	it.each([
		['without a connection', NO_CONNECTION],
		['while the service is busy', SERVICE_BUSY],
		['for an instrumental', INSTRUMENTAL]
	])('an explicit search %s says so instead of "not found"', async (_, answer) => {
		bridge.on('get_lyrics_from_lrc', refuse);
		bridge.on('get_lyrics', refuse);
		bridge.on('get_setting', () => null);
		bridge.on('fetch_lyrics_online', () => {
			throw answer;
		});
		const l = await createLyrics();
		await l.load(meta('/m/a.mp3', { artist: 'A', title: 'T' }));
		await l.searchOnline();
		expect(get(l.state)).toMatchObject({ message: answer, busy: false, pending: { artist: 'A' } });
	});

	it.each([
		['no artist', { artist: null, title: 'T' }, NO_TAGS, 0],
		['the lookup on and nothing found', { artist: 'A', title: 'T' }, NOT_FOUND, 1]
	])('%s ends as not found', async (_, tags, message, asked) => {
		bridge.on('get_lyrics_from_lrc', refuse);
		bridge.on('get_lyrics', refuse);
		bridge.on('get_setting', () => 'true');
		bridge.on('fetch_lyrics_online', () => ({ synced: false, lines: [], plain: null }));
		const l = await createLyrics();
		await l.load(meta('/m/a.mp3', tags));
		expect(get(l.state)).toMatchObject({ message, source: 'nicht gefunden', busy: false });
		expect(bridge.callsOf('fetch_lyrics_online').map((c) => c.explicit)).toEqual(asked ? [false] : []);
	});

	it("never shows the previous track's late answer", async () => {
		let release: (r: unknown) => void = () => {};
		bridge.on('get_lyrics_from_lrc', ({ path }) => (path === '/m/slow.lrc' ? new Promise((r) => (release = r)) : refuse()));
		bridge.on('get_lyrics', ({ path }) => (path === '/m/fast.mp3' ? { synced: false, lines: [], plain: 'schnell' } : refuse()));
		const l = await createLyrics();
		const slow = l.load(meta('/m/slow.mp3'));
		await l.load(meta('/m/fast.mp3'));
		release(timed);
		await slow;
		expect(get(l.state)).toMatchObject({ plain: 'schnell', lines: [] });
	});

	it("shows no line of the previous track while the next one's lyrics are looked up", async () => {
		let release: (r: unknown) => void = () => {};
		bridge.on('get_lyrics_from_lrc', ({ path }) => (path === '/m/a.lrc' ? timed : refuse()));
		bridge.on('get_lyrics', refuse);
		bridge.on('get_setting', () => 'true');
		bridge.on('fetch_lyrics_online', () => new Promise((r) => (release = r)));
		const l = await createLyrics();
		await l.load(meta('/m/a.mp3'));
		expect(get(l.state).lines).toEqual(timed.lines);
		const next = l.load(meta('/m/b.mp3', { artist: 'B', title: 'Other' }));
		await vi.waitFor(() => expect(bridge.callsOf('fetch_lyrics_online')).toHaveLength(1));
		expect(get(l.state)).toMatchObject({ lines: [], plain: null, busy: true, source: 'online · suche…' });
		release({ synced: false, lines: null, plain: 'B-Text' });
		await next;
		expect(get(l.state)).toMatchObject({ lines: [], plain: 'B-Text', src: 'online' });
	});

	// The next track's lookups can take half a minute online: meanwhile the panel speaks of
	// neither the previous track's source nor its verdict, and a side file saved for a track
	// after one that had its own is still picked up.
	it('says nothing of the previous track while the next one is looked up', async () => {
		vi.useFakeTimers();
		try {
			let release: (r: unknown) => void = () => {};
			let saved = false;
			bridge.on('get_lyrics_from_lrc', ({ path }) => (path === '/m/a.lrc' || (saved && path === '/m/c.lrc') ? timed : refuse()));
			bridge.on('get_lyrics', refuse);
			bridge.on('get_setting', () => 'true');
			bridge.on('fetch_lyrics_online', ({ artist }) => (artist === 'B' ? new Promise((r) => (release = r)) : refuse()));
			const l = await createLyrics();
			// untagged: "no artist and title", then a tagged one whose lookup is slow
			await l.load(meta('/m/x.mp3', { artist: null }));
			expect(get(l.state).message).toBe(NO_TAGS);
			const next = l.load(meta('/m/b.mp3', { artist: 'B', title: 'T' }));
			await vi.waitFor(() => expect(bridge.callsOf('fetch_lyrics_online')).toHaveLength(1));
			expect(get(l.state)).toMatchObject({ message: null, busy: true });
			release(null);
			await next;
			// a track with a side file, then one without: its label is no longer the side file's
			await l.load(meta('/m/a.mp3'));
			expect(get(l.state).src).toBe('.lrc');
			const pending = l.load(meta('/m/c.mp3', { artist: null }));
			expect(get(l.state)).toMatchObject({ source: '—', src: '', busy: true });
			await pending;
			expect(get(l.state)).toMatchObject({ message: NO_TAGS, lines: [] });
			const stop = l.watchSidecar(1000);
			saved = true;
			await vi.advanceTimersByTimeAsync(1000);
			stop();
			expect(get(l.state)).toMatchObject({ lines: timed.lines, src: '.lrc', message: null });
		} finally {
			vi.useRealTimers();
		}
	});

	// The save dialog may stay open while the song ends and the next one begins: the file
	// named after the first song holds the first song's lyrics, not the next one's.
	it('exports the lyrics of the track the export began with, when the track changes meanwhile', async () => {
		bridge.on('get_lyrics_from_lrc', ({ path }) => (path === '/m/first.lrc' ? timed : refuse()));
		bridge.on('get_lyrics', ({ path }) => (path === '/m/next.mp3' ? { synced: false, lines: [], plain: 'Der nächste' } : refuse()));
		bridge.on('write_text_file', () => null);
		// The window's save dialog, answered when the test says so.
		const ipc = (globalThis as unknown as { webkit: { messageHandlers: { ipc: { postMessage: (m: { op?: string; args: { defaultPath?: string } }) => Promise<unknown> } } } }).webkit
			.messageHandlers.ipc;
		const post = ipc.postMessage;
		let choose: (path: string) => void = () => {};
		let offered = '';
		ipc.postMessage = (m) =>
			m.op === 'dialog:save' ? ((offered = m.args.defaultPath ?? ''), new Promise((r) => (choose = (path) => r({ ok: true, value: path })))) : post(m);
		const l = await createLyrics();
		await l.load(meta('/m/first.mp3', { title: 'Erstes' }));
		const exporting = l.exportLyrics();
		await vi.waitFor(() => expect(offered).toBe('Erstes.lrc'));
		await l.load(meta('/m/next.mp3', { title: 'Nächstes' }));
		choose('/d/Erstes.lrc');
		await exporting;
		expect(bridge.callsOf('write_text_file')).toEqual([{ path: '/d/Erstes.lrc', contents: '[00:01.00]eins\n[00:03.00]zwei' }]);
	});

	it('a side file saved after the load replaces what is shown; one shown already is not asked again', async () => {
		vi.useFakeTimers();
		let saved = false;
		bridge.on('get_lyrics_from_lrc', () => (saved ? timed : refuse()));
		bridge.on('get_lyrics', refuse);
		bridge.on('get_setting', () => 'false');
		const l = await createLyrics();
		await l.load(meta('/m/Song.flac', { artist: 'A', title: 'T' }));
		expect(get(l.state)).toMatchObject({ message: LOCAL_NOTHING, lines: [] });
		const stop = l.watchSidecar(1000);
		await vi.advanceTimersByTimeAsync(1000);
		expect(get(l.state).lines).toEqual([]);
		saved = true;
		await vi.advanceTimersByTimeAsync(1000);
		expect(get(l.state)).toMatchObject({ lines: timed.lines, src: '.lrc', message: null, pending: null });
		const asked = bridge.callsOf('get_lyrics_from_lrc').length;
		await vi.advanceTimersByTimeAsync(5000);
		expect(bridge.callsOf('get_lyrics_from_lrc')).toHaveLength(asked);
		stop();
		vi.useRealTimers();
	});

	// A station's record carries its stream address as the path, "Internet Radio" as the
	// artist and the station's name as the title; a remote library's track carries a web
	// address too, with its length and its real tags. Neither has a side file or tags here.
	it.each([
		['a station', meta('http://stream.example:8000/live.mp3?sid=1', { artist: 'Internet Radio', title: 'Radio Eins', album: null, duration: 0, genre: 'Radio' }), 'false', NO_STATION_LYRICS, 0],
		['a station, online lookup on', meta('https://stream.example/live', { artist: 'Internet Radio', title: 'Radio Eins', duration: undefined }), 'true', NO_STATION_LYRICS, 0],
		['an untitled station', meta('http://stream.example/x', { artist: 'Internet Radio', title: '', duration: 0 }), 'true', NO_STATION_LYRICS, 0],
		['a remote library track', meta('https://nas.example/rest/stream?id=7&t=a.b', { artist: 'A', title: 'T', duration: 200 }), 'true', NOT_FOUND, 1]
	])('%s is looked up in no side file or tags, and not again', async (_, track, online, message, lookups) => {
		vi.useFakeTimers();
		try {
			bridge.on('get_lyrics_from_lrc', refuse);
			bridge.on('get_lyrics', refuse);
			bridge.on('get_setting', () => online);
			bridge.on('fetch_lyrics_online', refuse);
			const l = await createLyrics();
			await l.load(track);
			expect(get(l.state)).toMatchObject({ message, busy: false, pending: null, lines: [], plain: null });
			const stop = l.watchSidecar(1000);
			await vi.advanceTimersByTimeAsync(5000);
			stop();
			expect([bridge.callsOf('get_lyrics_from_lrc'), bridge.callsOf('get_lyrics')]).toEqual([[], []]);
			expect(bridge.callsOf('fetch_lyrics_online')).toHaveLength(lookups);
		} finally {
			vi.useRealTimers();
		}
	});

	it('without a track asks for one', async () => {
		const l = await createLyrics();
		await l.load(null);
		expect(get(l.state)).toMatchObject({ message: 'Spiele ein Lied ab, um Lyrics zu sehen.', source: '—', busy: false });
	});
});

describe('helpers', () => {
	it.each([
		['/m/Song.flac', '/m/Song.lrc'],
		['/m/a.b/c', '/m/a.lrc'],
		['.hidden', '.hidden.lrc'],
		['/m/noext', '/m/noext.lrc']
	])('side file of %s is %s', (path, want) => expect(sidecarPath(path)).toBe(want));

	it('follows the position to the last line not after it', () => {
		const lines = [{ time: 1, text: 'a' }, { time: 3, text: 'b' }, { time: 3, text: 'c' }];
		expect([0, 1, 2.9, 3, 99].map((p) => currentLine(lines, p))).toEqual([0, 0, 0, 2, 2]);
	});

	it('exports time tags only to an .lrc name, text otherwise', () => {
		const lines = [{ time: 65.5, text: 'Refrain' }, { time: 3.25, text: 'Anfang' }];
		expect(exportContents('/x/a.LRC', lines, null)).toBe('[01:05.50]Refrain\n[00:03.25]Anfang');
		expect(exportContents('/x/a.txt', lines, null)).toBe('Refrain\nAnfang');
		expect(exportContents('/x/a.lrc', [], 'nur\nText')).toBe('nur\nText');
		// Times read from a side file with milliseconds round up into the next minute, never to
		// a seconds field of 60, which no player reads as a time.
		expect(exportContents('/x/a.lrc', [{ time: 59.999, text: 'a' }, { time: 119.996, text: 'b' }, { time: 3600.004, text: 'c' }], null)).toBe(
			'[01:00.00]a\n[02:00.00]b\n[60:00.00]c'
		);
	});

	it('makes a file name of the title', () => {
		expect(exportBaseName({ title: 'AC/DC? <Live>: "x"|*', path: '/m/a.mp3' })).toBe('AC_DC_ _Live__ _x___');
		expect(exportBaseName({ title: '', path: '/m/a.mp3' })).toBe('a.mp3');
		// A tag that spans lines (or holds a tab) gives one line of a name, not a file named across lines.
		expect(exportBaseName({ title: 'Teil 1\r\nTeil 2\tLive\u0000', path: '/m/a.mp3' })).toBe('Teil 1 Teil 2 Live');
		expect(exportBaseName({ title: '\n', path: '/m/Älter Mix.flac' })).toBe('Älter Mix.flac');
	});
});

describe('following the position', () => {
	// The box of the lines sits 100 px down the window, 200 px high, scrolled by 300 px; a
	// line of 20 px whose top shows at 500 px is 700 px into the lines.
	const box = (scrollTop: number) => ({ scrollTop, clientHeight: 200, getBoundingClientRect: () => ({ top: 100 }) as DOMRect, scrollTo: vi.fn() });
	const line = (top: number) => ({ offsetHeight: 20, getBoundingClientRect: () => ({ top }) as DOMRect, scrollIntoView: vi.fn() });

	it('centres the current line by scrolling the lines alone, never the window around them', () => {
		const cases: [number, number, number][] = [
			[300, 500, 610], // further down: its middle to the box's middle
			[300, 150, 260], // already in view, above the middle
			[0, 120, 0] // the first lines: no scrolling above the start
		];
		for (const [scrollTop, top, want] of cases) {
			const b = box(scrollTop);
			const l = line(top);
			centreLine(b, l);
			expect(b.scrollTo).toHaveBeenCalledWith({ top: want, behavior: 'smooth' });
			expect(l.scrollIntoView).not.toHaveBeenCalled();
		}
	});

	afterEach(() => vi.unstubAllGlobals());

	it('jumps to the line instead of gliding while less motion is asked, as the setting stands at each line', () => {
		const motion = stubReducedMotion(true);
		const b = box(300);
		centreLine(b, line(500));
		expect(b.scrollTo).toHaveBeenLastCalledWith({ top: 610, behavior: 'instant' });
		motion.set(false);
		centreLine(b, line(500));
		expect(b.scrollTo).toHaveBeenLastCalledWith({ top: 610, behavior: 'smooth' });
	});
});
