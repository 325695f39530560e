import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';

let bridge: FakeBridge;
let mod: typeof import('./outputRouter');

beforeEach(async () => {
	vi.useFakeTimers({ now: 1_000_000 });
	bridge = installFakeBridge({ page: false });
	mod = await import('./outputRouter');
});
afterEach(() => {
	mod.outputRouter.resetToLocal();
	bridge.uninstall();
	vi.useRealTimers();
	vi.restoreAllMocks();
});

const count = (cmd: string) => bridge.callsOf(cmd).length;

describe('target selection', () => {
	it('starts local; Sonos polls without keep-alive, Chromecast adds it, local stops both', async () => {
		expect(mod.outputRouter.currentSink()).toEqual({ kind: 'local', deviceId: '', name: 'Lokal (dieser PC)' });
		expect(get(mod.isRemoteSink)).toBe(false);
		bridge.on('sonos_status', () => ({ state: null, position_seconds: 12, duration_seconds: 200, volume: 0.5 }));
		bridge.on('chromecast_status', () => ({ state: 'playing', position_seconds: 1, duration_seconds: 2, volume: 1 }));
		bridge.on('chromecast_keepalive', () => null);

		mod.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await vi.advanceTimersByTimeAsync(20_000);
		expect(count('sonos_status')).toBe(10);
		expect(count('chromecast_keepalive')).toBe(0);
		expect(get(mod.remoteStatus)).toEqual({ state: 'stopped', positionSeconds: 12, durationSeconds: 200, volume: 0.5 });

		mod.activeSink.set({ kind: 'chromecast', deviceId: 'C1', name: 'TV' });
		expect(get(mod.remoteStatus)).toBeNull();
		await vi.advanceTimersByTimeAsync(40_000);
		expect(count('sonos_status')).toBe(10);
		expect(count('chromecast_status')).toBe(20);
		expect(bridge.callsOf('chromecast_keepalive')).toEqual([{ deviceId: 'C1' }, { deviceId: 'C1' }]);

		mod.outputRouter.resetToLocal();
		await vi.advanceTimersByTimeAsync(60_000);
		expect(count('chromecast_status')).toBe(20);
		expect(count('chromecast_keepalive')).toBe(2);
		expect(get(mod.remoteStatus)).toBeNull();
	});

	it('a target left for another one, or for this computer, stops playing there; choosing it again does not stop it', async () => {
		for (const c of ['sonos_stop', 'sonos_status', 'chromecast_status', 'chromecast_keepalive']) bridge.on(c, () => null);
		bridge.on('dlna_stop', () => {
			throw 'device not found';
		});
		const kitchen = { kind: 'sonos', deviceId: 'S1', name: 'Küche' } as const;
		mod.activeSink.set(kitchen);
		mod.activeSink.set({ ...kitchen });
		expect(count('sonos_stop')).toBe(0);
		mod.activeSink.set({ kind: 'sonos', deviceId: 'S2', name: 'Bad' });
		mod.activeSink.set({ kind: 'chromecast', deviceId: 'C1', name: 'TV' });
		mod.activeSink.set({ kind: 'dlna', deviceId: 'D1', name: 'Renderer' });
		// A target that is gone cannot stop; the switch goes on.
		mod.outputRouter.resetToLocal();
		mod.outputRouter.resetToLocal();
		await settle();
		expect(bridge.callsOf('sonos_stop')).toEqual([{ deviceId: 'S1' }, { deviceId: 'S2' }]);
		expect(bridge.callsOf('chromecast_stop')).toEqual([{ deviceId: 'C1' }]);
		expect(bridge.callsOf('dlna_stop')).toEqual([{ deviceId: 'D1' }]);
		expect(mod.outputRouter.currentSink().kind).toBe('local');
	});

	it('stops the keep-alive at its first failure until the target is chosen again', async () => {
		bridge.on('chromecast_status', () => null);
		bridge.on('chromecast_keepalive', () => {
			throw 'no session';
		});
		const tv = { kind: 'chromecast' as const, deviceId: 'C1', name: 'TV' };
		mod.activeSink.set(tv);
		await vi.advanceTimersByTimeAsync(100_000);
		expect(count('chromecast_keepalive')).toBe(1);
		mod.activeSink.set({ ...tv });
		await vi.advanceTimersByTimeAsync(20_000);
		expect(count('chromecast_keepalive')).toBe(2);
	});

	it('never overlaps a slow status poll, and keeps the last status when polls fail', async () => {
		let answered = 0;
		bridge.on('dlna_status', () => new Promise((r) => setTimeout(() => r({ state: 'paused', position_seconds: ++answered }), 5000)));
		mod.activeSink.set({ kind: 'dlna', deviceId: 'D1', name: 'Renderer' });
		await vi.advanceTimersByTimeAsync(14_000);
		// polls at 2 s (answers at 7 s) and 8 s (answers at 13 s); 4, 6, 10, 12 s are skipped
		expect(count('dlna_status')).toBe(3);
		expect(get(mod.remoteStatus)?.positionSeconds).toBe(2);
		bridge.on('dlna_status', () => {
			throw 'gone';
		});
		// The poll on its way answers at 19 s; those at 20 and 22 s fail: a poll or two that
		// fail are no dead target, and the last status stays.
		await vi.advanceTimersByTimeAsync(8_000);
		expect(get(mod.remoteStatus)).toMatchObject({ state: 'paused', positionSeconds: 3 });
		await vi.advanceTimersByTimeAsync(2_000);
		expect(get(mod.remoteStatus)).toMatchObject({ state: 'unreachable', positionSeconds: null, durationSeconds: null });
	});

	it('shows a target unreachable only after three failed polls in a row, and its status again once it answers', async () => {
		const answers = ['fail', 'fail', 'ok', 'fail', 'fail', 'fail', 'fail', 'ok'];
		const shown: (string | undefined)[] = [];
		bridge.on('sonos_status', () => {
			if (answers.shift() === 'fail') throw 'Failed to query status: timeout';
			return { state: 'playing', position_seconds: 40, duration_seconds: 200, volume: 0.3 };
		});
		mod.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		for (let i = 0; i < 8; i++) {
			await vi.advanceTimersByTimeAsync(2000);
			const s = get(mod.remoteStatus);
			shown.push(s?.state);
			// The volume it last told still counts for the volume keys meanwhile.
			if (s?.state === 'unreachable') expect(mod.outputRouter.targetVolume()).toBe(0.3);
		}
		expect(shown).toEqual([undefined, undefined, 'playing', 'playing', 'playing', 'unreachable', 'unreachable', 'playing']);
	});

	// A status whose answer never comes (its command lost on the way, a task that ended
	// without answering) held every later poll of the target and each volume step waiting for
	// its volume, for good.
	it('a status that is never answered holds neither the polls nor a volume step, and its late answer is not shown', async () => {
		const late: ((a: unknown) => void)[] = [];
		bridge.on('dlna_status', () => new Promise((done) => late.push(done)));
		mod.activeSink.set({ kind: 'dlna', deviceId: 'D1', name: 'Renderer' });
		let stepped = false;
		void mod.outputRouter.volumeAsked()?.then(() => (stepped = true));
		await vi.advanceTimersByTimeAsync(30_000);
		expect(stepped).toBe(true);
		expect(count('dlna_status')).toBeGreaterThan(1);
		await vi.advanceTimersByTimeAsync(60_000);
		expect(get(mod.remoteStatus)).toMatchObject({ state: 'unreachable', positionSeconds: null });

		bridge.on('dlna_status', () => ({ state: 'playing', position_seconds: 50, duration_seconds: 200, volume: 0.4 }));
		await vi.advanceTimersByTimeAsync(30_000);
		expect(get(mod.remoteStatus)).toEqual({ state: 'playing', positionSeconds: 50, durationSeconds: 200, volume: 0.4 });
		// What the first polls would have told comes after the device's newer statuses.
		for (const answer of late) answer({ state: 'paused', position_seconds: 1, duration_seconds: 200, volume: 0.9 });
		await settle();
		expect(get(mod.remoteStatus)).toEqual({ state: 'playing', positionSeconds: 50, durationSeconds: 200, volume: 0.4 });
		expect(mod.outputRouter.targetVolume()).toBe(0.4);
	});
});

describe('playing on a target', () => {
	it.each([
		['an unsupported FLAC is transcoded', '/m/a.flac', { supported: false, file_extension: 'flac' }, 'register_transcoded_url', 'http://127.0.0.1:1/t/1'],
		['a supported MP3 is a plain stream', '/m/b.mp3', { supported: true, file_extension: 'mp3' }, 'register_stream_url', 'http://127.0.0.1:1/s/1'],
		['no compatibility answer counts as supported', '/m/c.mp3', 'fail', 'register_stream_url', 'http://127.0.0.1:1/s/1']
	])('%s', async (_name, path, compat, registered, url) => {
		bridge.on('check_sink_compatibility', () => {
			if (compat === 'fail') throw 'unknown';
			return compat;
		});
		bridge.on('register_transcoded_url', () => 'http://127.0.0.1:1/t/1');
		bridge.on('register_stream_url', () => 'http://127.0.0.1:1/s/1');
		bridge.on('sonos_play', () => null);
		vi.spyOn(console, 'info').mockImplementation(() => {});
		mod.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await mod.outputRouter.castPlay(path);
		expect(bridge.callsOf('check_sink_compatibility')).toEqual([{ kind: 'sonos', path }]);
		expect(bridge.callsOf(registered)).toEqual([{ path }]);
		expect(bridge.callsOf('sonos_play')).toEqual([{ deviceId: 'S1', url }]);
		if (registered === 'register_transcoded_url') expect(console.info).toHaveBeenCalledWith("[cast] transcoding '.flac' → WAV for sonos");
	});

	it('a renderer that refuses the file\'s type (UPnP 714) gets the WAV transcode; other refusals stand', async () => {
		const refusal = (code: string) => `SetAVTransportURI -> HTTP 500 Internal Server Error: UPnP-Fehler ${code} (Illegal MIME-type)`;
		bridge.on('check_sink_compatibility', () => ({ supported: true, file_extension: 'm4a' }));
		bridge.on('register_stream_url', () => 'http://127.0.0.1:1/stream?token=s&ext=.m4a');
		bridge.on('register_transcoded_url', () => 'http://127.0.0.1:1/transcode?token=t');
		vi.spyOn(console, 'info').mockImplementation(() => {});
		bridge.on('dlna_play', (args) => {
			if (!String((args as { url: string }).url).includes('/transcode?')) throw refusal('714');
			return null;
		});
		mod.activeSink.set({ kind: 'dlna', deviceId: 'D1', name: 'TV' });
		await mod.outputRouter.castPlay('/m/a.m4a', { title: 'Song', artist: null, album: null });
		expect(bridge.callsOf('register_transcoded_url')).toEqual([{ path: '/m/a.m4a' }]);
		expect(bridge.callsOf('dlna_play')).toEqual([
			{ deviceId: 'D1', url: 'http://127.0.0.1:1/stream?token=s&ext=.m4a', title: 'Song' },
			{ deviceId: 'D1', url: 'http://127.0.0.1:1/transcode?token=t', title: 'Song' }
		]);

		// The transcode refused as well, a station, and any other refusal: the failure is the play's.
		bridge.on('dlna_play', () => {
			throw refusal('714');
		});
		await expect(mod.outputRouter.castPlay('/m/a.m4a')).rejects.toBe(refusal('714'));
		await expect(mod.outputRouter.castPlay('https://radio.example/live.aac')).rejects.toBe(refusal('714'));
		bridge.on('dlna_play', () => {
			throw refusal('716');
		});
		await expect(mod.outputRouter.castPlay('/m/a.m4a')).rejects.toBe(refusal('716'));
		expect(bridge.callsOf('register_transcoded_url')).toHaveLength(2);
	});

	it("a remote source's track goes to the target at the address the back end signs", async () => {
		bridge.on('register_stream_url', () => 'http://music.example/rest/stream?u=a&t=b&s=c&id=7');
		bridge.on('sonos_play', () => null);
		mod.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await mod.outputRouter.castPlay('source://subsonic/7');
		expect(bridge.callsOf('check_sink_compatibility')).toEqual([]);
		expect(bridge.callsOf('register_stream_url')).toEqual([{ path: 'source://subsonic/7' }]);
		expect(bridge.callsOf('sonos_play')).toEqual([{ deviceId: 'S1', url: 'http://music.example/rest/stream?u=a&t=b&s=c&id=7' }]);
	});

	it("a DLNA renderer gets the track's title, artist and album; other targets only the address", async () => {
		bridge.on('register_stream_url', () => 'http://127.0.0.1:1/s/1');
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('dlna_play', () => null);
		bridge.on('sonos_play', () => null);
		const track = { title: 'Song', artist: 'Band', album: null };
		mod.activeSink.set({ kind: 'dlna', deviceId: 'D1', name: 'TV' });
		await mod.outputRouter.castPlay('/m/a.mp3', track);
		expect(bridge.callsOf('dlna_play')).toEqual([{ deviceId: 'D1', url: 'http://127.0.0.1:1/s/1', title: 'Song', artist: 'Band' }]);
		mod.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await mod.outputRouter.castPlay('/m/a.mp3', track);
		expect(bridge.callsOf('sonos_play')).toEqual([{ deviceId: 'S1', url: 'http://127.0.0.1:1/s/1' }]);
	});

	it.each([
		['no title tag', { title: null, artist: null, album: null }, { title: '01 Intro.mp3' }],
		['a title of blanks and a zero-width mark', { title: ' \u200b ', artist: '\t', album: '\u00a0' }, { title: '01 Intro.mp3' }],
		['a title of control characters', { title: '\u0001\u001b\u007f', artist: 'Band', album: null }, { title: '01 Intro.mp3', artist: 'Band' }],
		['tags with blanks around them', { title: ' Song ', artist: ' Band ', album: ' LP ' }, { title: 'Song', artist: 'Band', album: 'LP' }]
	])('a DLNA renderer names the track as every view does: %s', async (_name, track, shown) => {
		bridge.on('register_stream_url', () => 'http://127.0.0.1:1/s/1');
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('dlna_play', () => null);
		mod.activeSink.set({ kind: 'dlna', deviceId: 'D1', name: 'TV' });
		await mod.outputRouter.castPlay('/m/01 Intro.mp3', track);
		expect(bridge.callsOf('dlna_play')).toEqual([{ deviceId: 'D1', url: 'http://127.0.0.1:1/s/1', ...shown }]);
	});

	it('sends a stream address unchanged and passes a failed play on; does nothing while local', async () => {
		bridge.on('airplay_play', () => {
			throw 'refused';
		});
		await mod.outputRouter.castPlay('https://radio.example/stream');
		await mod.outputRouter.castSeek(3);
		expect(bridge.calls).toEqual([]);
		mod.activeSink.set({ kind: 'airplay', deviceId: 'A1', name: 'Wohnzimmer' });
		await expect(mod.outputRouter.castPlay('https://radio.example/stream')).rejects.toBe('refused');
		expect(bridge.callsOf('airplay_play')).toEqual([{ deviceId: 'A1', url: 'https://radio.example/stream' }]);
		bridge.on('airplay_seek', () => null);
		await mod.outputRouter.castSeek(42);
		expect(bridge.callsOf('airplay_seek')).toEqual([{ deviceId: 'A1', positionSeconds: 42 }]);
		// A station added by hand keeps its address as typed, scheme in capitals too: it is
		// still a stream, not a file of this machine for the LAN server to offer.
		bridge.on('airplay_play', () => null);
		await mod.outputRouter.castPlay('HTTP://radio.example/live');
		expect(bridge.callsOf('airplay_play').at(-1)).toEqual({ deviceId: 'A1', url: 'HTTP://radio.example/live' });
		expect(bridge.callsOf('check_sink_compatibility')).toEqual([]);
		expect(bridge.callsOf('register_stream_url')).toEqual([]);
		await settle();
	});
});

describe('commands to a target', () => {
	it('reach it in the order given: a resume right after a pause does not overtake it and leave the device paused', async () => {
		bridge.on('sonos_status', () => null);
		const held: (() => void)[] = [];
		for (const c of ['sonos_pause', 'sonos_resume', 'sonos_seek', 'sonos_play', 'sonos_stop'])
			bridge.on(c, () => new Promise((r) => held.push(() => r(null))));
		bridge.on('register_stream_url', () => 'http://127.0.0.1:1/s/1');
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		const sent = () => bridge.calls.map((c) => c.cmd).filter((c) => c.startsWith('sonos_') && c !== 'sonos_status');
		mod.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		const calls = [mod.outputRouter.castPause(), mod.outputRouter.castResume(), mod.outputRouter.castPlay('/m/a.mp3'), mod.outputRouter.castSeek(30)];
		await settle();
		expect(sent()).toEqual(['sonos_pause']);
		for (const expected of [['sonos_pause', 'sonos_resume'], ['sonos_pause', 'sonos_resume', 'sonos_play'], ['sonos_pause', 'sonos_resume', 'sonos_play', 'sonos_seek']]) {
			held.shift()!();
			await settle();
			expect(sent()).toEqual(expected);
		}
		// The target left is stopped after what it was still told.
		mod.outputRouter.resetToLocal();
		await settle();
		expect(sent().at(-1)).toBe('sonos_seek');
		held.shift()!();
		await settle();
		expect(sent().at(-1)).toBe('sonos_stop');
		held.shift()!();
		await Promise.all(calls);

		// One device that does not answer holds back none of another's.
		mod.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		const stuck = mod.outputRouter.castPause();
		mod.activeSink.set({ kind: 'sonos', deviceId: 'S2', name: 'Bad' });
		const other = mod.outputRouter.castPause();
		await settle();
		expect(bridge.callsOf('sonos_pause').map((a) => a.deviceId).sort()).toEqual(['S1', 'S1', 'S2']);
		expect(bridge.callsOf('sonos_stop').map((a) => a.deviceId)).toEqual(['S1']);
		held.splice(0).forEach((r) => r());
		await settle();
		expect(bridge.callsOf('sonos_stop').map((a) => a.deviceId)).toEqual(['S1', 'S1']);
		held.splice(0).forEach((r) => r());
		await Promise.all([stuck, other]);
	});
});

describe('plays asked in a row', () => {
	it('reach the device as the first and the newest: one passed over while it waited its turn is not loaded in between', async () => {
		bridge.on('chromecast_status', () => null);
		bridge.on('chromecast_keepalive', () => null);
		const held: (() => void)[] = [];
		bridge.on('chromecast_play', () => new Promise((r) => held.push(() => r(null))));
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('register_stream_url', (a) => `http://127.0.0.1:1/s/${String((a as { path: string }).path).slice(3)}`);
		mod.activeSink.set({ kind: 'chromecast', deviceId: 'C1', name: 'Küche' });
		// Next, Next, Next while the receiver still starts the first track.
		const plays = ['/m/1.mp3', '/m/2.mp3', '/m/3.mp3', '/m/4.mp3'].map((p) => mod.outputRouter.castPlay(p));
		await settle();
		expect(bridge.callsOf('chromecast_play').map((a) => a.url)).toEqual(['http://127.0.0.1:1/s/1.mp3']);
		held.shift()!();
		await settle();
		expect(bridge.callsOf('chromecast_play').map((a) => a.url)).toEqual(['http://127.0.0.1:1/s/1.mp3', 'http://127.0.0.1:1/s/4.mp3']);
		held.shift()!();
		await Promise.all(plays);
		expect(bridge.callsOf('register_stream_url').map((a) => a.path)).toEqual(['/m/1.mp3', '/m/4.mp3']);

		// A pause given between two plays still goes out, in its place.
		bridge.on('chromecast_pause', () => null);
		const more = [mod.outputRouter.castPlay('/m/5.mp3'), mod.outputRouter.castPause(), mod.outputRouter.castPlay('/m/6.mp3')];
		await settle();
		held.shift()!();
		await settle();
		held.shift()!();
		await Promise.all(more);
		const sent = bridge.calls.map((c) => c.cmd).filter((c) => c === 'chromecast_play' || c === 'chromecast_pause');
		expect(sent.slice(2)).toEqual(['chromecast_play', 'chromecast_pause', 'chromecast_play']);
		expect(bridge.callsOf('chromecast_play').map((a) => a.url).slice(2)).toEqual(['http://127.0.0.1:1/s/5.mp3', 'http://127.0.0.1:1/s/6.mp3']);
	});
});

describe('the position a target reports', () => {
	it('is not taken for a new track before the device has it: a status asked earlier tells the track before', async () => {
		let position = 150;
		bridge.on('sonos_status', () => ({ state: 'playing', position_seconds: position, duration_seconds: 200, volume: 0.4 }));
		let release: () => void = () => {};
		bridge.on('sonos_play', () => new Promise((r) => (release = () => r(null))));
		bridge.on('register_stream_url', () => 'http://127.0.0.1:1/s/1');
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		mod.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await vi.advanceTimersByTimeAsync(2000);
		expect(get(mod.remoteStatus)?.positionSeconds).toBe(150);
		const play = mod.outputRouter.castPlay('/m/next.mp3');
		await settle();
		expect(get(mod.remoteStatus)).toMatchObject({ positionSeconds: null, durationSeconds: null, volume: 0.4 });
		position = 151;
		await vi.advanceTimersByTimeAsync(2000);
		expect(get(mod.remoteStatus)?.positionSeconds).toBeNull();
		release();
		await play;
		position = 1;
		await vi.advanceTimersByTimeAsync(2000);
		expect(get(mod.remoteStatus)?.positionSeconds).toBe(1);
	});
});

describe("a target's position", () => {
	it('is not shown from before a seek: the seek bar would go back to where the device was', async () => {
		let position = 30;
		bridge.on('sonos_status', () => ({ state: 'playing', position_seconds: position, duration_seconds: 200, volume: 0.4 }));
		let release: () => void = () => {};
		bridge.on('sonos_seek', () => new Promise((r) => (release = () => r(null))));
		mod.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await vi.advanceTimersByTimeAsync(2000);
		expect(get(mod.remoteStatus)?.positionSeconds).toBe(30);

		const seek = mod.outputRouter.castSeek(120);
		await settle();
		expect(get(mod.remoteStatus)).toMatchObject({ positionSeconds: null, durationSeconds: 200, volume: 0.4 });
		// Asked while the seek is on its way: the device is still where it was.
		position = 32;
		await vi.advanceTimersByTimeAsync(2000);
		expect(get(mod.remoteStatus)).toMatchObject({ state: 'playing', positionSeconds: null });
		position = 120;
		release();
		await seek;
		await vi.advanceTimersByTimeAsync(2000);
		expect(get(mod.remoteStatus)?.positionSeconds).toBe(120);

		// A refused seek leaves the device where it plays, and the next status shows it there.
		bridge.on('sonos_seek', () => Promise.reject('Seek -> HTTP 500 Internal Server Error: UPnP-Fehler 710'));
		position = 124;
		await expect(mod.outputRouter.castSeek(10)).rejects.toContain('710');
		await vi.advanceTimersByTimeAsync(2000);
		expect(get(mod.remoteStatus)?.positionSeconds).toBe(124);
	});
});

describe("a target's volume", () => {
	it('goes out one at a time: a slider dragged while the device answers ends at the last value, not at whichever request came in last', async () => {
		bridge.on('sonos_status', () => null);
		const held: ((fail?: string) => void)[] = [];
		bridge.on('sonos_set_volume', () => new Promise((r, no) => held.push((fail) => (fail ? no(fail) : r(null)))));
		const sent = () => bridge.callsOf('sonos_set_volume').map((a) => a.volume);
		mod.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		const drag = [0.6, 0.5, 0.4, 0.3].map((v) => mod.outputRouter.castSetVolume(v));
		await settle();
		expect(sent()).toEqual([0.6]);
		// A step taken meanwhile starts from where the slider went.
		expect(mod.outputRouter.targetVolume()).toBe(0.3);
		held.shift()!();
		await settle();
		expect(sent()).toEqual([0.6, 0.3]);
		held.shift()!();
		await Promise.all(drag);
		expect(mod.outputRouter.targetVolume()).toBe(0.3);

		// A refused volume reaches every caller whose value it carried.
		const first = mod.outputRouter.castSetVolume(0.2);
		const second = mod.outputRouter.castSetVolume(0.1);
		await settle();
		held.shift()!();
		await settle();
		held.shift()!('unreachable');
		await expect(first).resolves.toBeUndefined();
		await expect(second).rejects.toBe('unreachable');
		expect(mod.outputRouter.targetVolume()).toBe(0.2);
		expect(sent()).toEqual([0.6, 0.3, 0.2, 0.1]);
	});

	it('is not taken back by a status the device read before it had the new volume', async () => {
		let level = 0.4;
		const polls: (() => void)[] = [];
		bridge.on('dlna_status', () => {
			const read = { state: 'playing', position_seconds: 10, duration_seconds: 200, volume: level };
			return new Promise((r) => polls.push(() => r(read)));
		});
		let holdSets = false;
		const sets: (() => void)[] = [];
		bridge.on('dlna_set_volume', (a) => {
			const take = () => void (level = Math.round((a.volume as number) * 30) / 30);
			if (!holdSets) return take();
			return new Promise((r) => sets.push(() => r(take())));
		});
		mod.activeSink.set({ kind: 'dlna', deviceId: 'R1', name: 'Receiver' });
		await vi.advanceTimersByTimeAsync(2000);
		polls.shift()!();
		await settle();
		expect(get(mod.remoteStatus)?.volume).toBe(0.4);

		// A poll on its way (the device read 0.4) while the slider goes to 0.85.
		await vi.advanceTimersByTimeAsync(2000);
		await mod.outputRouter.castSetVolume(0.85);
		polls.shift()!();
		await settle();
		expect(get(mod.remoteStatus)).toMatchObject({ volume: 0.85, positionSeconds: 10 });
		expect(mod.outputRouter.targetVolume()).toBe(0.85);

		// The next one tells what the device made of it, in its own steps.
		await vi.advanceTimersByTimeAsync(2000);
		polls.shift()!();
		await settle();
		expect(get(mod.remoteStatus)?.volume).toBe(26 / 30);

		// A poll asked while the slider's volume is still on its way to the device (it read
		// 26/30 first), answered after the device took the new one.
		holdSets = true;
		const change = mod.outputRouter.castSetVolume(0.5);
		await vi.advanceTimersByTimeAsync(2000);
		sets.shift()!();
		await change;
		polls.shift()!();
		await settle();
		expect(get(mod.remoteStatus)?.volume).toBe(0.5);
		expect(mod.outputRouter.targetVolume()).toBe(0.5);
	});

	it('counts no more than full volume: a device goes no louder, and a step down from "200 %" has to be heard', async () => {
		bridge.on('airplay_status', () => ({ state: 'playing' }));
		bridge.on('airplay_set_volume', () => null);
		mod.activeSink.set({ kind: 'airplay', deviceId: 'A1', name: 'Wohnzimmer' });
		await vi.advanceTimersByTimeAsync(2000);
		await mod.outputRouter.castSetVolume(2);
		expect(mod.outputRouter.targetVolume()).toBe(1);
		expect(get(mod.remoteStatus)?.volume).toBe(1);
	});

	it('stays what was set when the receiver playing is chosen again in the picker; another receiver starts unknown', async () => {
		bridge.on('airplay_status', () => ({ state: 'playing' }));
		const held: (() => void)[] = [];
		bridge.on('airplay_set_volume', () => new Promise((r) => held.push(() => r(null))));
		const living = { kind: 'airplay' as const, deviceId: 'A1', name: 'Wohnzimmer' };
		mod.activeSink.set({ ...living });
		const set = mod.outputRouter.castSetVolume(0.4);
		await settle();
		held.shift()!();
		await set;
		mod.activeSink.set({ ...living });
		await vi.advanceTimersByTimeAsync(2000);
		expect(mod.outputRouter.targetVolume()).toBe(0.4);
		// Chosen again while a volume is on its way: the volume it ends at is the one kept.
		const next = mod.outputRouter.castSetVolume(0.6);
		await settle();
		mod.activeSink.set({ ...living });
		held.shift()!();
		await next;
		await vi.advanceTimersByTimeAsync(2000);
		expect(mod.outputRouter.targetVolume()).toBe(0.6);
		mod.activeSink.set({ kind: 'airplay', deviceId: 'A2', name: 'Bad' });
		expect(mod.outputRouter.targetVolume()).toBeNull();
	});
});

describe('a play the target no longer plays', () => {
	const ours = 'http://127.0.0.1:1/s/1';
	type Answer = 'fail' | 'refuse' | { state: string; current_track_url?: string; position_seconds?: number };
	const playing = (url = ours): Answer => ({ state: 'playing', current_track_url: url });
	const stopped: Answer = { state: 'stopped' };
	const youTube = playing('https://www.youtube.com/watch?v=abc');

	async function playThere(answers: Answer[]) {
		bridge.on('register_stream_url', () => ours);
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		bridge.on('chromecast_play', () => null);
		bridge.on('chromecast_keepalive', () => null);
		bridge.on('chromecast_status', () => {
			const a = answers.shift() ?? playing();
			if (a === 'fail') throw 'Failed to connect: No route to host';
			if (a === 'refuse') throw 'GetPositionInfo -> HTTP 500 Internal Server Error: UPnP-Fehler 501';
			return { position_seconds: 30, duration_seconds: 200, volume: 0.5, ...a };
		});
		const lost: string[] = [];
		const unsubscribe = mod.outputRouter.onPlayLost((l) => lost.push(`${l.reason}@${l.sink.deviceId}`));
		mod.activeSink.set({ kind: 'chromecast', deviceId: 'C1', name: 'TV' });
		await mod.outputRouter.castPlay('/m/a.mp3');
		return { lost, unsubscribe };
	}

	it.each([
		['stopped twice in a row once it played (it failed on the stream, or was stopped on the device)', [playing(), stopped, stopped], ['stopped@C1'], 'stopped', 30],
		['stopped a while after the play before it plays (a slow device starting it)', [stopped, stopped, stopped, stopped, playing()], [], 'playing', 30],
		['stopped five times after the play (it never starts)', [stopped, stopped, stopped, stopped, stopped], ['stopped@C1'], 'stopped', 30],
		['stopped once, between statuses of the play', [playing(), stopped, playing(), stopped, playing()], [], 'playing', 30],
		["another app's media, twice in a row", [playing(), youTube, youTube], ['stopped@C1'], 'stopped', null],
		['our address under a scheme of the device', [playing('x-rincon-mp3radio://127.0.0.1:1/s/1'), playing('x-rincon-mp3radio://127.0.0.1:1/s/1')], [], 'playing', 30],
		['our address wrapped by the device', [playing('aac://http://127.0.0.1:1/s/1'), playing('aac://http://127.0.0.1:1/s/1')], [], 'playing', 30],
		['a device that says stopped while its position moves on', [1, 3, 5, 7, 9, 11].map((p) => ({ ...stopped, position_seconds: p })), [], 'stopped', 11],
		['a device that names the play its own way from the start', [playing('http://10.0.0.9:49152/proxy/7f3a.mp3'), playing('http://10.0.0.9:49152/proxy/7f3a.mp3')], [], 'playing', 30],
		['no answer three times in a row', ['fail', 'fail', 'fail'], ['unreachable@C1'], 'unreachable', null],
		['no answer twice, then the play again', ['fail', 'fail', playing()], [], 'playing', 30],
		['refused by the device, which is there, three times in a row', [playing(), 'refuse', 'refuse', 'refuse'], [], 'playing', 30]
	] as [string, Answer[], string[], string, number | null][])('%s', async (_name, answers, expected, shown, position) => {
		const { lost } = await playThere(answers);
		await vi.advanceTimersByTimeAsync(2000 * answers.length);
		expect(lost).toEqual(expected);
		// Another app's position is not this track's.
		expect(get(mod.remoteStatus)).toMatchObject({ state: shown, positionSeconds: position });
	});

	it('counts no status asked before a command to the device was answered; a play on its way tells its own failure', async () => {
		const answers: Answer[] = [playing(), stopped, stopped, stopped, stopped];
		const { lost, unsubscribe } = await playThere(answers);
		let release: () => void = () => {};
		bridge.on('chromecast_resume', () => new Promise((r) => (release = () => r(null))));
		await vi.advanceTimersByTimeAsync(2000);
		// Play pressed again: until the device has it, it tells of before.
		const resume = mod.outputRouter.castResume();
		await vi.advanceTimersByTimeAsync(2000);
		release();
		await resume;
		await vi.advanceTimersByTimeAsync(2000);
		expect(lost).toEqual([]);
		await vi.advanceTimersByTimeAsync(2000);
		expect(lost).toEqual(['stopped@C1']);
		// Gone while a play is on its way: the play's own failure tells it.
		let refuse: (e: string) => void = () => {};
		bridge.on('chromecast_play', () => new Promise((_r, no) => (refuse = no)));
		const next = mod.outputRouter.castPlay('/m/b.mp3');
		answers.splice(0, answers.length, 'fail', 'fail', 'fail');
		await vi.advanceTimersByTimeAsync(2000 * 3);
		expect(get(mod.remoteStatus)?.state).toBe('unreachable');
		expect(lost).toEqual(['stopped@C1']);
		refuse('TV hat den Media-Player nicht gestartet');
		await expect(next).rejects.toBeTruthy();
		unsubscribe();
		answers.push('fail', 'fail', 'fail');
		await vi.advanceTimersByTimeAsync(2000 * 4);
		expect(lost).toEqual(['stopped@C1']);
	});
});

describe("a target taken over by another app's media", () => {
	it('is not told to pause, seek or stop it, nor stopped when left; once it has a play of ours again, it is', async () => {
		bridge.on('register_stream_url', () => 'http://127.0.0.1:1/s/1');
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		for (const c of ['sonos_play', 'sonos_pause', 'sonos_resume', 'sonos_seek', 'sonos_stop']) bridge.on(c, () => null);
		let url = 'http://127.0.0.1:1/s/1';
		bridge.on('sonos_status', () => ({ state: 'playing', current_track_url: url, position_seconds: 5, duration_seconds: 200 }));
		const kitchen = { kind: 'sonos' as const, deviceId: 'S1', name: 'Küche' };
		const sent = () => bridge.calls.map((c) => c.cmd).filter((c) => c.startsWith('sonos_') && c !== 'sonos_status');
		mod.activeSink.set({ ...kitchen });
		await mod.outputRouter.castPlay('/m/a.mp3');
		await vi.advanceTimersByTimeAsync(2000);
		// Someone plays a streaming service's track there now.
		url = 'x-sonos-spotify:spotify%3atrack%3a4uLU6hMCjMI75M1A2tKUQC?sid=9&flags=8224';
		await vi.advanceTimersByTimeAsync(2000);
		await mod.outputRouter.castPause();
		await mod.outputRouter.castSeek(30);
		await mod.outputRouter.castStop();
		mod.activeSink.set({ kind: 'sonos', deviceId: 'S2', name: 'Bad' });
		mod.outputRouter.resetToLocal();
		await settle();
		expect(sent()).toEqual(['sonos_play', 'sonos_stop']);
		expect(bridge.callsOf('sonos_stop')).toEqual([{ deviceId: 'S2' }]);

		// Play pressed: the track goes there again, and the commands after it too.
		mod.activeSink.set({ ...kitchen });
		await vi.advanceTimersByTimeAsync(2000);
		await mod.outputRouter.castResume();
		await mod.outputRouter.castPlay('/m/a.mp3');
		url = 'http://127.0.0.1:1/s/1';
		await mod.outputRouter.castPause();
		mod.outputRouter.resetToLocal();
		await settle();
		expect(sent().slice(2)).toEqual(['sonos_resume', 'sonos_play', 'sonos_pause', 'sonos_stop']);
	});
});

describe("a target's play turning", () => {
	it('is told from playing to paused and back once two statuses in a row show it, not from a single one, nor at the start', async () => {
		const states = ['playing', 'playing', 'paused', 'playing', 'paused', 'paused', 'paused', 'buffering', 'playing', 'playing'];
		bridge.on('dlna_status', () => ({ state: states.shift() ?? 'playing', position_seconds: 5, duration_seconds: 200 }));
		const turns: string[] = [];
		const unsubscribe = mod.outputRouter.onPlayTurn((t) => turns.push(`${t.state}@${t.sink.deviceId}`));
		mod.activeSink.set({ kind: 'dlna', deviceId: 'D1', name: 'TV' });
		await vi.advanceTimersByTimeAsync(2000 * 10);
		unsubscribe();
		expect(turns).toEqual(['paused@D1', 'playing@D1']);
	});
});

describe("a target's play moved on the device", () => {
	const ours = 'http://127.0.0.1:1/s/1';
	type Answer = { state: string; position_seconds?: number; current_track_url?: string } | 'seek';
	const at = (position_seconds: number, state = 'playing'): Answer => ({ state, position_seconds, current_track_url: ours });

	it.each([
		['playing on, its place a little behind or ahead of the clock', [at(10), at(12), at(13), at(16), at(19), at(20)], []],
		['moved forward there', [at(10), at(12), at(90), at(92)], [90]],
		['moved back there', [at(60), at(62), at(20), at(22)], [20]],
		['moved while paused there', [at(30, 'paused'), at(30, 'paused'), at(100, 'paused')], [100]],
		['moved there, buffering at the new place', [at(10), at(12), at(150, 'buffering'), at(150, 'buffering'), at(152)], [150]],
		['held still there for a while (buffering), then on', [at(30), at(30, 'buffering'), at(30, 'buffering'), at(30, 'buffering'), at(31)], []],
		['stopped at its end, at place 0', [at(198), at(0, 'stopped'), at(0, 'stopped')], []],
		["another app's media", [at(30), { state: 'playing', position_seconds: 3, current_track_url: 'https://www.youtube.com/watch?v=abc' }], []],
		['moved by a seek from here', [at(10), at(12), 'seek', at(120), at(122)], []]
	] as [string, Answer[], number[]][])('%s', async (_name, answers, expected) => {
		bridge.on('register_stream_url', () => ours);
		bridge.on('check_sink_compatibility', () => ({ supported: true }));
		for (const c of ['sonos_play', 'sonos_seek']) bridge.on(c, () => null);
		bridge.on('sonos_status', () => {
			let a = answers.shift() ?? at(0, 'stopped');
			if (a === 'seek') {
				void mod.outputRouter.castSeek(120);
				a = answers.shift()!;
			}
			return { duration_seconds: 200, ...(a as object) };
		});
		const moved: number[] = [];
		const unsubscribe = mod.outputRouter.onPlayMoved((m) => moved.push(m.positionSeconds));
		mod.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await mod.outputRouter.castPlay('/m/a.mp3');
		await vi.advanceTimersByTimeAsync(2000 * 8);
		unsubscribe();
		expect(moved).toEqual(expected);
	});
});
