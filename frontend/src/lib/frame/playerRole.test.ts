import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { settle } from '$lib/shared/testing/fakeBridge';
import { meta } from '$lib/shared/testing/tracks';

// One page in a browser on the loopback bridge: calls are posts, events come over the
// socket. The bridge's claim answers are scripted per test.

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;

class FakeSocket {
	static all: FakeSocket[] = [];
	readyState = 0;
	onopen: (() => void) | null = null;
	onmessage: ((m: { data: string }) => void) | null = null;
	onclose: (() => void) | null = null;
	constructor(public url: string) {
		FakeSocket.all.push(this);
		queueMicrotask(() => {
			this.readyState = 1;
			this.onopen?.();
		});
	}
}

interface Post {
	cmd: string;
	body: Record<string, unknown>;
	page: string | undefined;
}
let posts: Post[];
let claims: Record<string, unknown>[];
let claimAnswers: ((page: string) => unknown)[];
/** The back end's sleep timer deadline. */
let timerEnd: number | null;
/** The origin's storage, shared by the pages of one test (a reload, another tab). */
let storage: Map<string, string>;
/** What the engine holds, as get_player_state answers. */
let engineState: Record<string, unknown>;
/** The program is gone: no call reaches it. */
let programAway: boolean;
/** Calls the back end refuses, with its text. */
let refused: Map<string, string>;
const NOTHING = { is_playing: false, position: 0, duration: 0, volume: 1, current_track: null };

async function loadPage() {
	vi.resetModules();
	vi.stubGlobal('location', new URL('http://127.0.0.1:4711/?token=t0k'));
	vi.stubGlobal('history', { state: null, replaceState: () => {} });
	vi.stubGlobal('sessionStorage', { getItem: () => null, setItem: () => {} });
	vi.stubGlobal('localStorage', {
		getItem: (k: string) => storage.get(k) ?? null,
		setItem: (k: string, v: string) => void storage.set(k, String(v)),
		removeItem: (k: string) => void storage.delete(k)
	});
	vi.stubGlobal('WebSocket', FakeSocket);
	vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
		const cmd = decodeURIComponent(url.replace('/ipc/', ''));
		const body = JSON.parse(String(init.body ?? '{}'));
		const page = (init.headers as Record<string, string>)['X-Mavelin-Page'];
		if (programAway) throw new TypeError('Failed to fetch');
		posts.push({ cmd, body, page });
		let answer: unknown = null;
		if (cmd === 'bridge:claim_player') {
			claims.push(body.args);
			answer = claimAnswers.shift()?.(page) ?? { player: false, page: 'someone' };
		} else if (cmd === 'play_track') answer = meta(String(body.path), { duration: 200 });
		else if (cmd === 'sleep_timer_status') answer = timerEnd;
		else if (cmd === 'get_player_state') answer = engineState;
		else if (cmd === 'load_playlist_state')
			answer = JSON.stringify({ version: 9, tracks: [meta('/m/1.mp3'), meta('/m/2.mp3')], currentIndex: 1 });
		if (refused.has(cmd)) return new Response(JSON.stringify(refused.get(cmd)), { status: 400 });
		return new Response(JSON.stringify(answer), { status: 200 });
	});
	const ipc = await import('$lib/shared/ipc');
	const { playerStore } = await import('$lib/player/playerStore');
	const { playlistStore } = await import('$lib/playlist/playlistStore');
	const role = await import('./playerRole');
	await playerStore.ready;
	return { ipc, player: playerStore, playlist: playlistStore, role };
}

/** Delivers a back-end event over the page's socket. */
function fire(event: string, payload: unknown): void {
	const socket = FakeSocket.all.at(-1)!;
	socket.onmessage?.({ data: JSON.stringify({ event, payload }) });
}
const called = (cmd: string) => posts.filter((p) => p.cmd === cmd);

beforeEach(() => {
	vi.useFakeTimers({ now: 1_000_000 });
	FakeSocket.all = [];
	posts = [];
	claims = [];
	claimAnswers = [];
	timerEnd = null;
	storage = new Map();
	engineState = NOTHING;
	programAway = false;
	refused = new Map();
	vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => {
	vi.unstubAllGlobals();
	vi.useRealTimers();
	vi.restoreAllMocks();
});

describe('the player role of a browser page', () => {
	it('a page another one plays in follows: an engine end runs nothing here, a play takes over first', async () => {
		claimAnswers = [() => ({ player: false, page: 'other' }), (page) => ({ player: true, page })];
		const { ipc, player, playlist, role } = await loadPage();
		const nextTrack = vi.fn();
		player.setTrackEndedHandler(nextTrack);
		const control = await role.startPlayerRole({ player, playlist, command: async () => {} });
		expect(get(role.playerRole)).toBe('follower');
		expect(claims).toEqual([{ take: false }]);

		// The other page's track ends: what comes next is that page's to decide.
		fire('player:track-ended', null);
		await vi.advanceTimersByTimeAsync(100);
		expect(nextTrack).not.toHaveBeenCalled();
		expect(called('record_play_end')).toEqual([]);
		expect(called('play_track')).toEqual([]);
		// A seek is the playing page's too (it times the play): it takes nothing over.
		await player.seek(0);
		await settle();
		expect(called('seek')).toEqual([]);
		expect(claims).toEqual([{ take: false }]);

		await player.playTrack('/m/a.mp3');
		await settle();
		expect(claims).toEqual([{ take: false }, { take: true }]);
		expect(get(role.playerRole)).toBe('player');
		expect(called('play_track').map((p) => p.body.path)).toEqual(['/m/a.mp3']);
		fire('player:position', 0.5);
		await settle();
		// Every call names the page, so the bridge can tell the player's writes.
		expect(called('record_play_start_full').map((p) => [p.body.path, p.page])).toEqual([['/m/a.mp3', ipc.pageId]]);
		fire('player:track-ended', null);
		await vi.advanceTimersByTimeAsync(100);
		expect(nextTrack).toHaveBeenCalledTimes(1);
		control.stop();
	});

	it('a player that loses the role leaves its play to the new player; when the role is free it asks and catches up', async () => {
		claimAnswers = [(page) => ({ player: true, page }), (page) => ({ player: true, page })];
		const { ipc, player, playlist, role } = await loadPage();
		await role.startPlayerRole({ player, playlist, command: async () => {} });
		expect(get(role.playerRole)).toBe('player');
		await player.playTrack('/m/a.mp3');
		fire('player:position', 0.5);
		await vi.advanceTimersByTimeAsync(30_000);

		// Its own claim's echo changes nothing.
		fire('bridge:player-page', { page: ipc.pageId });
		await settle();
		expect(get(role.playerRole)).toBe('player');

		fire('bridge:player-page', { page: 'other' });
		await settle(40);
		expect(get(role.playerRole)).toBe('follower');
		// The engine plays on: the listening is the new player's to time, not a skip here.
		expect(called('record_play_end')).toEqual([]);
		expect(JSON.parse(storage.get('mavelin_handed_play')!)).toMatchObject({ track: { path: '/m/a.mp3' }, heard: true, pauseStartMs: null });
		const loadsBefore = called('load_playlist_state').length;

		// The other page went away: this one asks (without taking) and, as the new player,
		// takes the playlist the old one left rather than its own stale copy.
		fire('bridge:player-page', { page: null });
		await settle(60);
		expect(claims.at(-1)).toEqual({ take: false });
		expect(get(role.playerRole)).toBe('player');
		expect(called('load_playlist_state').length).toBe(loadsBefore + 1);
		expect(playlist.getState().currentIndex).toBe(1);
	});

	it('a refused take-over plays nothing', async () => {
		claimAnswers = [() => ({ player: false, page: 'other' }), () => ({ player: false, page: 'other' })];
		const { player, playlist, role } = await loadPage();
		await role.startPlayerRole({ player, playlist, command: async () => {} });
		await player.playTrack('/m/a.mp3').catch(() => {});
		await settle();
		expect(get(role.playerRole)).toBe('follower');
		expect(called('play_track')).toEqual([]);
	});

	it('a page that casts and loses the role to another page stops the target and gives the engine its volume back', async () => {
		claimAnswers = [(page) => ({ player: true, page })];
		const { player, playlist, role } = await loadPage();
		const { outputRouter } = await import('$lib/player/outputRouter');
		const { createMediaBridge } = await import('./mediaBridge');
		const control = await role.startPlayerRole({ player, playlist, command: async () => {} });
		const media = createMediaBridge();
		await media.start();
		await player.playTrack('/m/a.mp3');
		outputRouter.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await settle();
		expect(called('sonos_play').map((p) => p.body.deviceId)).toEqual(['S1']);
		expect(called('set_volume').map((p) => p.body.volume)).toEqual([0]);

		// The user plays in another tab: that page plays on this computer, as every page starts.
		fire('bridge:player-page', { page: 'other' });
		await settle(40);
		expect(get(role.playerRole)).toBe('follower');
		expect(called('sonos_stop').map((p) => p.body.deviceId)).toEqual(['S1']);
		expect(called('set_volume').map((p) => p.body.volume)).toEqual([0, 1]);
		expect(outputRouter.currentSink().kind).toBe('local');
		media.stop();
		control.stop();
	});
});

describe('a play across pages', () => {
	const playing = (path: string, position: number, duration: number) => ({
		is_playing: true,
		position,
		duration,
		volume: 1,
		current_track: meta(path, { duration })
	});
	const ends = (path: string) =>
		called('record_play_end')
			.filter((p) => p.body.path === path)
			.map((p) => ({ played: p.body.playedDuration as number, skipped: p.body.wasSkipped, natural: p.body.naturallyEnded }));
	/** A page that becomes the player at once; `first` runs before it asks. */
	async function playerPage(first: (page: Awaited<ReturnType<typeof loadPage>>) => void = () => {}) {
		claimAnswers = [(page: string) => ({ player: true, page })];
		const page = await loadPage();
		first(page);
		const control = await page.role.startPlayerRole({ player: page.player, playlist: page.playlist, command: async () => {} });
		return { ...page, control };
	}
	/** A player page plays `path` for `seconds` (the engine's positions reaching it) and goes. */
	async function playAndLeave(path: string, seconds: number): Promise<void> {
		const page = await playerPage();
		await page.player.playTrack(path);
		for (let second = 1; second <= seconds; second++) {
			fire('player:position', second);
			await vi.advanceTimersByTimeAsync(1000);
		}
		page.control.leave();
	}

	/** A new page finds the engine at 31 s of `path`'s 200 and hears it to its end. */
	async function adoptAndPlayToTheEnd(path: string): Promise<void> {
		engineState = playing(path, 31, 200);
		await playerPage();
		await settle();
		await vi.advanceTimersByTimeAsync(80_000);
		fire('player:track-ended', null);
		await vi.advanceTimersByTimeAsync(100);
		await settle();
	}

	it('a reload mid-track goes on with the same play: one start, and one end with all the time heard', async () => {
		await playAndLeave('/m/a.mp3', 30);
		expect(called('record_play_end')).toEqual([]);

		// The new page in the same tab: the engine went on meanwhile.
		await adoptAndPlayToTheEnd('/m/a.mp3');
		expect(called('record_play_start_full').map((p) => p.body.path)).toEqual(['/m/a.mp3']);
		expect(ends('/m/a.mp3')).toEqual([{ played: expect.closeTo(110, 0), skipped: false, natural: true }]);
		expect(called('lastfm_scrobble').map((p) => p.body.title)).toEqual(['a.mp3']);
	});

	it('a reload after the machine slept mid-track: the new page counts the time it sounded, not the night, and dates it by its start', async () => {
		const startedAt = Math.floor(Date.now() / 1000);
		const page = await playerPage();
		await page.player.playTrack('/m/a.mp3');
		fire('player:position', 0.5);
		await vi.advanceTimersByTimeAsync(15_000);
		vi.setSystemTime(Date.now() + 8 * 3600_000);
		await vi.advanceTimersByTimeAsync(15_000);
		page.control.leave();

		await adoptAndPlayToTheEnd('/m/a.mp3');
		expect(ends('/m/a.mp3')).toEqual([{ played: expect.closeTo(110, 0), skipped: false, natural: true }]);
		expect(called('lastfm_scrobble').map((p) => p.body.startedAt)).toEqual([startedAt]);
	});

	it('a play left by a program that quit since is not scrobbled from a guess: the program closed its row', async () => {
		await playAndLeave('/m/a.mp3', 120);

		// The program was quit and started again: its engine holds nothing, and the row is closed.
		await vi.advanceTimersByTimeAsync(3_600_000);
		refused.set('record_play_end', 'Failed to record play end: no open play of this track');
		vi.spyOn(console, 'error').mockImplementation(() => {});
		await playerPage();
		await settle(40);
		expect(called('record_play_end').map((p) => p.body.path)).toEqual(['/m/a.mp3']);
		expect(called('lastfm_scrobble')).toEqual([]);
		expect(called('record_play_start_full').length).toBe(1);
	});

	it('a play the program closed since adds no time to the playlist\'s statistics shown', async () => {
		await playAndLeave('/m/1.mp3', 120);
		await vi.advanceTimersByTimeAsync(3_600_000);
		refused.set('record_play_end', 'Failed to record play end: no open play of this track');
		vi.spyOn(console, 'error').mockImplementation(() => {});
		claimAnswers = [(page: string) => ({ player: true, page })];
		const page = await loadPage();
		await page.playlist.loadFromStorage();
		await page.role.startPlayerRole({ player: page.player, playlist: page.playlist, command: async () => {} });
		await settle(40);
		expect(called('record_play_end').map((p) => p.body.path)).toEqual(['/m/1.mp3']);
		const shown = page.playlist.getState().tracks.find((t) => t.path === '/m/1.mp3');
		expect(shown?.stats?.total_play_time ?? 0).toBe(0);
		expect(shown?.stats?.skip_count ?? 0).toBe(0);
	});

	it('a reload while paused: the new page shows the paused track, and Play resumes the same play', async () => {
		await playAndLeave('/m/a.mp3', 30);
		engineState = { ...playing('/m/a.mp3', 30, 200), is_playing: false };
		const after = await playerPage();
		await settle();
		expect(get(after.player)).toMatchObject({ isPlaying: false, isPaused: true, position: 30, currentTrack: { path: '/m/a.mp3' } });
		await vi.advanceTimersByTimeAsync(600_000);
		await after.player.resume();
		await vi.advanceTimersByTimeAsync(20_000);
		await after.player.stop();
		await settle();
		expect(called('record_play_start_full').length).toBe(1);
		expect(ends('/m/a.mp3')).toEqual([{ played: expect.closeTo(50, 0), skipped: true, natural: false }]);
	});

	it('a tab closed mid-track: the next page ends the play where it ran out and records the file the engine moved on to', async () => {
		await playAndLeave('/m/1.mp3', 20);

		// No page for a while: the first file ran out at 200 s and the engine went on to its next.
		await vi.advanceTimersByTimeAsync(185_000);
		engineState = playing('/m/2.mp3', 5, 100);
		const advanced = vi.fn();
		await playerPage((page) => page.player.setGaplessAdvanceHandler(advanced));
		await settle(40);
		expect(ends('/m/1.mp3')).toEqual([{ played: expect.closeTo(200, 0), skipped: false, natural: true }]);
		const order = posts.filter((p) => p.cmd.startsWith('record_play')).map((p) => [p.cmd, p.body.path]);
		expect(order).toEqual([
			['record_play_start_full', '/m/1.mp3'],
			['record_play_end', '/m/1.mp3'],
			['record_play_start_full', '/m/2.mp3']
		]);
		expect(advanced.mock.calls.map(([t]) => t.path)).toEqual(['/m/2.mp3']);
		// Its play is this page's now: its end closes it.
		await vi.advanceTimersByTimeAsync(95_000);
		fire('player:track-ended', null);
		await vi.advanceTimersByTimeAsync(100);
		await settle();
		expect(ends('/m/2.mp3')).toEqual([{ played: expect.closeTo(100, 0), skipped: false, natural: true }]);
	});

	it('the player taken over in another tab that pauses: the play goes on there, without the time it stood still', async () => {
		const heard: ((e: { key: string }) => void)[] = [];
		vi.stubGlobal('addEventListener', (type: string, fn: (e: { key: string }) => void) => type === 'storage' && heard.push(fn));
		vi.stubGlobal('removeEventListener', () => {});
		const page = await playerPage();
		// This tab took over and paused at once; the other tab hears of it a moment later and
		// leaves the play it timed, 40 s heard and sounding as far as it knew.
		engineState = { ...playing('/m/a.mp3', 40, 200), is_playing: false };
		const now = Date.now();
		storage.set(
			'mavelin_handed_play',
			JSON.stringify({
				track: meta('/m/a.mp3', { duration: 200 }),
				heard: true,
				ranOut: false,
				context: { shuffle: false, repeat: 'none', currentIndex: 0 },
				duration: 200,
				wallClockStartMs: now - 40_000,
				totalPausedMs: 0,
				pauseStartMs: null,
				leftAtMs: now,
				position: 40
			})
		);
		for (const fn of heard) fn({ key: 'mavelin_handed_play' });
		await settle();
		await vi.advanceTimersByTimeAsync(120_000);
		await page.player.resume();
		await vi.advanceTimersByTimeAsync(10_000);
		await page.player.stop();
		await settle();
		expect(storage.has('mavelin_handed_play')).toBe(false);
		expect(called('record_play_start_full')).toEqual([]);
		expect(ends('/m/a.mp3')).toEqual([{ played: expect.closeTo(50, 0), skipped: true, natural: false }]);
		page.control.stop();
	});
});

/** Forty seconds of /m/a.mp3, then the program goes; the one started in its place holds nothing. */
async function playThenLoseTheProgram(page: Awaited<ReturnType<typeof loadPage>>): Promise<void> {
	await page.player.playTrack('/m/a.mp3');
	for (let second = 1; second <= 40; second++) {
		fire('player:position', second);
		await vi.advanceTimersByTimeAsync(1000);
	}
	engineState = NOTHING;
	FakeSocket.all.at(-1)!.onclose?.();
	await vi.advanceTimersByTimeAsync(30_000);
}

describe('a lost bridge', () => {
	it('is shown from the socket closing until a new one opens at the same address', async () => {
		const { ipc } = await loadPage();
		const heard: unknown[] = [];
		await ipc.listen('tray:next', (e) => heard.push(e.payload));
		expect(get(ipc.bridgeConnection)).toEqual({ connected: true, reconnects: 0 });
		const first = FakeSocket.all.at(-1)!;
		expect(first.url).toBe(`ws://127.0.0.1:4711/ipc/events?token=t0k&page=${encodeURIComponent(ipc.pageId)}`);
		const opened = FakeSocket.all.length;
		first.onclose?.();
		expect(get(ipc.bridgeConnection).connected).toBe(false);
		// Attempts go on by themselves, never more than a few seconds apart.
		await vi.advanceTimersByTimeAsync(5000);
		expect(FakeSocket.all.length).toBeGreaterThan(opened);
		expect(get(ipc.bridgeConnection)).toEqual({ connected: true, reconnects: 1 });
		// The listeners registered before the loss hear the new socket.
		fire('tray:next', 7);
		expect(heard).toEqual([7]);
	});

	it('a program that restarted mid-track: its play ends where the bridge went, and Play sounds the track again', async () => {
		claimAnswers = [(page: string) => ({ player: true, page }), (page: string) => ({ player: true, page })];
		const page = await loadPage();
		const control = await page.role.startPlayerRole({ player: page.player, playlist: page.playlist, command: async () => {} });
		const { transport } = await import('$lib/player/transport');
		await playThenLoseTheProgram(page);
		expect(get(page.ipc.bridgeConnection)).toMatchObject({ connected: true, reconnects: 1 });
		// What the page does when the bridge is back.
		await control.claim();
		await page.player.resync();
		await settle();
		expect(get(page.player)).toMatchObject({ isPlaying: false, isPaused: false });
		const ends = called('record_play_end').map((p) => ({ path: p.body.path, played: p.body.playedDuration, skipped: p.body.wasSkipped }));
		expect(ends).toEqual([{ path: '/m/a.mp3', played: expect.closeTo(40, 0), skipped: false }]);

		await vi.advanceTimersByTimeAsync(600_000);
		await transport.togglePlayPause();
		await settle();
		expect(called('resume')).toEqual([]);
		expect(called('play_track').map((p) => p.body.path)).toEqual(['/m/a.mp3', '/m/a.mp3']);
		expect(get(page.player)).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/a.mp3' } });
		control.stop();
	});

	it('a player that loses the race for the role after a restart hands over its play without the time the program was away', async () => {
		claimAnswers = [(page: string) => ({ player: true, page }), () => ({ player: false, page: 'other' })];
		const first = await loadPage();
		const control = await first.role.startPlayerRole({ player: first.player, playlist: first.playlist, command: async () => {} });
		await playThenLoseTheProgram(first);
		expect(get(first.ipc.bridgeConnection).reconnects).toBe(1);
		// The other tab asked first: this one follows and leaves its play to it.
		await control.claim();
		expect(get(first.role.playerRole)).toBe('follower');

		claimAnswers = [(page: string) => ({ player: true, page })];
		const second = await loadPage();
		await second.role.startPlayerRole({ player: second.player, playlist: second.playlist, command: async () => {} });
		await settle();
		const ends = called('record_play_end').map((p) => ({ path: p.body.path, played: p.body.playedDuration }));
		expect(ends).toEqual([{ path: '/m/a.mp3', played: expect.closeTo(40, 0) }]);
		control.stop();
	});

	it('gives a program that restarted the balance the player shows', async () => {
		claimAnswers = [(page: string) => ({ player: true, page })];
		const page = await loadPage();
		const control = await page.role.startPlayerRole({ player: page.player, playlist: page.playlist, command: async () => {} });
		const { createPlayerWindow } = await import('$lib/player/playerWindow');
		const view = createPlayerWindow();
		view.controls.setBalance(-0.5);
		await settle();
		expect(called('set_balance').map((p) => p.body.balance)).toEqual([-0.5]);
		// Closed and opened again: the view shows the balance the engine plays with.
		view.destroy();
		const again = createPlayerWindow();
		FakeSocket.all.at(-1)!.onclose?.();
		await vi.advanceTimersByTimeAsync(5000);
		await settle();
		expect(get(page.ipc.bridgeConnection).reconnects).toBe(1);
		expect(get(again.controls.balance)).toBe(-0.5);
		expect(called('set_balance').map((p) => p.body.balance)).toEqual([-0.5, -0.5]);
		again.destroy();
		control.stop();
	});

	it('keeps the volume the user chose when the program that restarted comes back at full volume', async () => {
		claimAnswers = [(page: string) => ({ player: true, page }), (page: string) => ({ player: true, page })];
		const page = await loadPage();
		const control = await page.role.startPlayerRole({ player: page.player, playlist: page.playlist, command: async () => {} });
		await page.player.setVolume(0.3);
		// The new program starts at full volume.
		engineState = NOTHING;
		FakeSocket.all.at(-1)!.onclose?.();
		await vi.advanceTimersByTimeAsync(5000);
		expect(get(page.ipc.bridgeConnection).reconnects).toBe(1);
		await control.claim();
		await page.player.resync();
		await settle();
		expect(get(page.player).volume).toBe(0.3);
		expect(called('set_volume').map((p) => p.body.volume)).toEqual([0.3, 0.3]);

		// Read without a loss, the engine's volume is what the page shows (another program set it).
		engineState = { ...NOTHING, volume: 0.8 };
		await page.player.resync();
		expect(get(page.player).volume).toBe(0.8);
		control.stop();
	});

	it('a following page keeps the volume shown across a restart: its volume keys step from there', async () => {
		claimAnswers = [() => ({ player: false, page: 'other' }), () => ({ player: false, page: 'other' })];
		const page = await loadPage();
		const control = await page.role.startPlayerRole({ player: page.player, playlist: page.playlist, command: async () => {} });
		expect(get(page.role.playerRole)).toBe('follower');
		await page.player.setVolume(0.3);
		engineState = NOTHING;
		FakeSocket.all.at(-1)!.onclose?.();
		await vi.advanceTimersByTimeAsync(5000);
		await control.claim();
		await page.player.resync();
		await settle();
		expect(get(page.player).volume).toBe(0.3);
		// The engine is the playing page's to set.
		expect(called('set_volume')).toEqual([]);
		control.stop();
	});

	it('gives a program that restarted the equaliser bands and preamp the settings show', async () => {
		claimAnswers = [(page: string) => ({ player: true, page })];
		const page = await loadPage();
		const control = await page.role.startPlayerRole({ player: page.player, playlist: page.playlist, command: async () => {} });
		const { sendEqBand, readEngineEq } = await import('$lib/player/equaliser');
		const { setPreamp } = await import('$lib/player/preamp');
		const bandsSent = () => called('set_eq_band').map((p) => [p.body.band, p.body.gain]);
		// A flat equaliser and 0 dB are what a new program has: a return sends nothing.
		await readEngineEq();
		FakeSocket.all.at(-1)!.onclose?.();
		await vi.advanceTimersByTimeAsync(5000);
		await settle();
		expect([bandsSent(), called('set_eq_preamp')]).toEqual([[], []]);

		await sendEqBand(1, 6);
		await sendEqBand(8, -4.5);
		setPreamp(-3);
		FakeSocket.all.at(-1)!.onclose?.();
		await vi.advanceTimersByTimeAsync(5000);
		await settle();
		expect(get(page.ipc.bridgeConnection).reconnects).toBe(2);
		const again = bandsSent().slice(2);
		expect(again).toEqual(Array.from({ length: 10 }, (_, band) => [band, band === 1 ? 6 : band === 8 ? -4.5 : 0]));
		expect(called('set_eq_preamp').map((p) => p.body.preamp)).toEqual([-3, -3]);
		control.stop();
	});

	it('saves the playlist edits made while the program was away once it is back', async () => {
		claimAnswers = [(page: string) => ({ player: true, page }), (page: string) => ({ player: true, page })];
		const page = await loadPage();
		const control = await page.role.startPlayerRole({ player: page.player, playlist: page.playlist, command: async () => {} });
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const saved = () => called('save_playlist_state').map((p) => JSON.parse(String(p.body.data)).tracks.map((t: { path: string }) => t.path));
		page.playlist.addTracks([meta('/m/x.mp3')]);
		await vi.advanceTimersByTimeAsync(1000);
		expect(saved()).toEqual([['/m/x.mp3']]);

		programAway = true;
		page.playlist.addTracks([meta('/m/y.mp3')]);
		await vi.advanceTimersByTimeAsync(1000);
		FakeSocket.all.at(-1)!.onclose?.();
		programAway = false;
		await vi.advanceTimersByTimeAsync(5000);
		expect(get(page.ipc.bridgeConnection).reconnects).toBe(1);
		expect(saved()).toEqual([['/m/x.mp3'], ['/m/x.mp3', '/m/y.mp3']]);

		// A return with nothing unsaved writes nothing.
		FakeSocket.all.at(-1)!.onclose?.();
		await vi.advanceTimersByTimeAsync(5000);
		expect(get(page.ipc.bridgeConnection).reconnects).toBe(2);
		expect(saved()).toHaveLength(2);
		control.stop();
	});

	it('writes the settings chosen while the program was away once it is back, the last of each key', async () => {
		await loadPage();
		const { saveSetting } = await import('$lib/settings/settingsStore');
		const saved = () => called('save_setting').map((p) => [p.body.key, p.body.value]);
		refused.set('save_setting', 'Einstellung nicht erlaubt');
		await expect(saveSetting('apikeys.x', 'k')).rejects.toBe('Einstellung nicht erlaubt');
		refused.clear();

		programAway = true;
		for (const [key, value] of [['language', 'en'], ['appearance.v8.theme', 'light'], ['language', 'de']])
			await expect(saveSetting(key, value)).rejects.toMatch(/^Programm nicht erreichbar: /);
		FakeSocket.all.at(-1)!.onclose?.();
		programAway = false;
		await vi.advanceTimersByTimeAsync(5000);
		await settle();
		expect(get((await import('$lib/shared/ipc')).bridgeConnection).reconnects).toBe(1);
		// A refusal of the program is its answer: only what never reached it goes again.
		expect(saved().sort()).toEqual([['apikeys.x', 'k'], ['appearance.v8.theme', 'light'], ['language', 'de']]);

		// Chosen again after the failure and before the return: the newer value stands.
		programAway = true;
		await expect(saveSetting('appearance.v8.theme', 'dark')).rejects.toMatch(/^Programm nicht erreichbar/);
		programAway = false;
		await saveSetting('appearance.v8.theme', 'system');
		FakeSocket.all.at(-1)!.onclose?.();
		await vi.advanceTimersByTimeAsync(5000);
		await settle();
		expect(saved().filter(([k]) => k === 'appearance.v8.theme')).toEqual([['appearance.v8.theme', 'light'], ['appearance.v8.theme', 'system']]);
	});

	it('puts a switch flipped while the program was away back when the program, once back, refuses to store it', async () => {
		await loadPage();
		const { saveShownSetting } = await import('$lib/settings/settingsStore');
		const { toasts } = await import('$lib/shared/toast');
		const shown: (string | null)[] = [];
		programAway = true;
		// kept as flipped for now: it goes again once the program is back
		expect(await saveShownSetting('library.fingerprint_auto', 'false', (stored) => shown.push(stored), 'true')).toBe(true);
		refused.set('save_setting', 'Failed to save setting: database or disk is full');
		FakeSocket.all.at(-1)!.onclose?.();
		programAway = false;
		await vi.advanceTimersByTimeAsync(5000);
		await vi.waitFor(() => expect(shown).toEqual([null]));
		expect(called('save_setting').map((p) => [p.body.key, p.body.value])).toEqual([['library.fingerprint_auto', 'false']]);
		expect(get(toasts).map((t) => t.message)).toEqual(['Einstellung konnte nicht gespeichert werden: Failed to save setting: database or disk is full']);
	});

	it('drops the sleep timer of a program that restarted meanwhile', async () => {
		timerEnd = Date.now() + 30 * 60_000;
		await loadPage();
		const { sleepTimer } = await import('$lib/player/sleepTimer');
		await sleepTimer.ready;
		expect(get(sleepTimer.sleepTimerActive)).toBe(true);
		// The new program knows no timer.
		timerEnd = null;
		FakeSocket.all.at(-1)!.onclose?.();
		await vi.advanceTimersByTimeAsync(5000);
		await settle();
		expect(get(sleepTimer.sleepTimerActive)).toBe(false);
		sleepTimer.destroy();
	});
});

describe('the desktop window reloaded while the engine plays', () => {
	/** Every page of one test: the calls of each, and the origin's storage they share. */
	const calls: { cmd: string; args: Record<string, unknown> }[] = [];
	let engine: Record<string, unknown>;

	async function desktopPage() {
		const { installFakeBridge } = await import('$lib/shared/testing/fakeBridge');
		const bridge = installFakeBridge({ page: false });
		for (const [k, v] of storage) bridge.storage.set(k, v);
		for (const c of [
			'record_play_start_full', 'record_play_end', 'record_playback_event', 'lastfm_now_playing', 'listenbrainz_now_playing',
			'lastfm_scrobble', 'listenbrainz_scrobble', 'get_track_tags_batch', 'save_playlist_state', 'pause', 'resume', 'stop', 'seek'
		])
			bridge.on(c, (a) => void calls.push({ cmd: c, args: a }));
		bridge.on('get_track_stats_batch', () => ({}));
		bridge.on('play_track', (a) => meta(String(a.path), { duration: 200 }));
		bridge.on('get_player_state', () => engine);
		const { playerStore } = await import('$lib/player/playerStore');
		const { playlistStore } = await import('$lib/playlist/playlistStore');
		const role = await import('./playerRole');
		await playerStore.ready;
		const control = await role.startPlayerRole({ player: playerStore, playlist: playlistStore, command: async () => {} });
		/** The page goes: what it left in the origin's storage stays for the next one. */
		const leave = () => {
			control.leave();
			storage = new Map(bridge.storage);
			bridge.uninstall();
		};
		return { bridge, player: playerStore, leave };
	}
	const of = (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);

	beforeEach(() => {
		calls.length = 0;
		engine = NOTHING;
	});

	it('the play goes on in the new page: one start, and one end with all the time heard', async () => {
		const first = await desktopPage();
		await first.player.playTrack('/m/a.mp3');
		for (let second = 1; second <= 30; second++) {
			first.bridge.fire('player:position', second);
			await vi.advanceTimersByTimeAsync(1000);
		}
		first.leave();

		engine = { is_playing: true, position: 31, duration: 200, volume: 1, current_track: meta('/m/a.mp3', { duration: 200 }) };
		const after = await desktopPage();
		await settle();
		expect(get(after.player)).toMatchObject({ isPlaying: true, currentTrack: { path: '/m/a.mp3' } });
		await vi.advanceTimersByTimeAsync(80_000);
		after.bridge.fire('player:track-ended', null);
		await vi.advanceTimersByTimeAsync(100);
		await settle();
		expect(of('record_play_start_full').map((a) => a.path)).toEqual(['/m/a.mp3']);
		expect(of('record_play_end')).toEqual([expect.objectContaining({ path: '/m/a.mp3', playedDuration: expect.closeTo(110, 0), naturallyEnded: true })]);
		after.bridge.uninstall();
	});

	it('reloaded while paused, the new page shows the paused track, and Play resumes it instead of starting it over', async () => {
		const first = await desktopPage();
		await first.player.playTrack('/m/a.mp3');
		first.bridge.fire('player:position', 40);
		await settle();
		await first.player.pause();
		first.leave();

		engine = { is_playing: false, position: 40, duration: 200, volume: 1, current_track: meta('/m/a.mp3', { duration: 200 }) };
		const after = await desktopPage();
		await settle();
		expect(get(after.player)).toMatchObject({ isPlaying: false, isPaused: true, position: 40, currentTrack: { path: '/m/a.mp3' } });
		await after.player.resume();
		await settle();
		expect(of('resume')).toHaveLength(1);
		expect(after.bridge.callsOf('play_track')).toEqual([]);
		expect(of('record_play_start_full')).toHaveLength(1);
		after.bridge.uninstall();
	});
});
