import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { answerPlaylistReads, installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import { meta } from '$lib/shared/testing/tracks';
import type { PlayerStore } from '$lib/player/playerStore';
import type { PlaylistStore } from '$lib/playlist/playlistStore';

let bridge: FakeBridge;
beforeEach(() => {
	bridge = installFakeBridge({ page: false });
	answerPlaylistReads(bridge);
	bridge.on('save_playlist_state', () => null);
});
afterEach(() => {
	bridge.uninstall();
	vi.useRealTimers();
});

/** The playlist as the windows save and load it, through the back end's one copy. */
function keepSavedPlaylist(): () => string | null {
	let saved: string | null = null;
	bridge.on('save_playlist_state', ({ data }) => void (saved = String(data)));
	bridge.on('load_playlist_state', () => saved);
	return () => saved;
}

/**
 * What a test of windows working together starts from: the two kinds of duties, the maker of
 * playlist copies, a main window's player that plays nothing and a detached window's player.
 */
async function windowsKit() {
	const { startDetachedWindowDuties, startMainWindowDuties } = await import('./panelWindows');
	const { createPlaylistStore } = await import('$lib/playlist/playlistStore');
	const { writable } = await import('svelte/store');
	const state = writable({ isPlaying: false, isPaused: false, currentTrack: null, position: 0, duration: 0, volume: 1 });
	const main = { subscribe: state.subscribe, getState: () => ({ isPlaying: false, currentTrack: null }) } as unknown as PlayerStore;
	const panel = () => ({ setPanelPlaybackRouter: () => {}, followPlayState: () => {}, setCurrentTrack: () => {} }) as unknown as PlayerStore;
	return { startDetachedWindowDuties, startMainWindowDuties, createPlaylistStore, main, panel };
}

describe('detached playlist window', () => {
	// The program ends with the main window: an edit in the playlist's own window whose save
	// still waited was gone with it.
	it('saves at once when the main window is about to close, and says whether it could', async () => {
		vi.useFakeTimers();
		const { startDetachedWindowDuties, createPlaylistStore, panel } = await windowsKit();
		const { flushDetachedPlaylist } = await import('./panelWindows');
		const saved: string[][] = [];
		let full = false;
		bridge.on('save_playlist_state', ({ data }) => {
			if (full) throw 'Failed to write playlist.json: No space left on device';
			saved.push((JSON.parse(String(data)) as { tracks: { path: string }[] }).tracks.map((t) => t.path));
			return null;
		});
		const kept = createPlaylistStore();
		kept.addTracks(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3'].map((p) => meta(p)));
		const stop = await startDetachedWindowDuties({ player: panel(), playlist: kept, keepsPlaylist: true });
		kept.removeTrack(1);
		await expect(flushDetachedPlaylist()).resolves.toBe(true);
		expect(saved).toEqual([['/m/a.mp3', '/m/c.mp3']]);
		full = true;
		kept.removeTrack(0);
		await expect(flushDetachedPlaylist()).resolves.toBe(false);
		stop();
	});

	// The main window plays on by itself (track ends, its own next); the detached playlist
	// window saves the playlist meanwhile, so its saved mark must be the main window's track.
	it('keeps the current mark on the track the main window plays, and saves it', async () => {
		vi.useFakeTimers();
		const { startDetachedWindowDuties } = await import('./panelWindows');
		const { playlistStore } = await import('$lib/playlist/playlistStore');
		const { emit } = await import('$lib/shared/ipc');
		const shown: (string | null)[] = [];
		const player = {
			setPanelPlaybackRouter: () => {},
			followPlayState: () => {},
			setCurrentTrack: (t: { path: string } | null) => void shown.push(t?.path ?? null)
		} as unknown as PlayerStore;
		playlistStore.addTracks(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3'].map((p) => meta(p)));
		playlistStore.setCurrentIndex(0);
		const stop = await startDetachedWindowDuties({ player, playlist: playlistStore });
		const state = (path: string | null) => ({ isPlaying: true, isPaused: false, currentTrack: path ? meta(path) : null, position: 0, duration: 100, volume: 1 });
		await emit('sync:player-state', state('/m/c.mp3'));
		await settle();
		expect(shown).toEqual(['/m/c.mp3']);
		expect(playlistStore.getState().currentIndex).toBe(2);
		// A track outside the playlist (from the queue) leaves the mark where it is.
		await emit('sync:player-state', state('/m/elsewhere.mp3'));
		await emit('sync:player-state', state(null));
		await settle();
		expect(playlistStore.getState().currentIndex).toBe(2);
		await playlistStore.saveToStorage();
		const saves = bridge.callsOf('save_playlist_state');
		expect(JSON.parse(String(saves[saves.length - 1].data)).currentIndex).toBe(2);
		stop();
	});
});

describe('a track played from a detached window', () => {
	// The main window plays it: a file gone since the list was made stays unplayed there, and
	// the mark had moved onto it here and was saved, so Next there went on from the wrong place.
	it('whose file is gone leaves the mark on the track that plays; of two asked quickly the later is marked', async () => {
		vi.useFakeTimers();
		const toast = await import('$lib/shared/toast');
		const told = vi.spyOn(toast.toast, 'error');
		const answers: (() => void)[] = [];
		let holding = false;
		bridge.on('get_metadata', ({ path }) => {
			if (path === '/m/gone.mp3') throw 'Datei nicht gefunden: /m/gone.mp3';
			return holding ? new Promise((done) => answers.push(() => done(meta(String(path))))) : meta(String(path));
		});
		const { startDetachedWindowDuties } = await import('./panelWindows');
		const { createPlayerStore } = await import('$lib/player/playerStore');
		const { createPlaylistStore } = await import('$lib/playlist/playlistStore');
		const { createTransportController } = await import('$lib/player/transport');
		const { emit, listen } = await import('$lib/shared/ipc');
		const list = createPlaylistStore();
		list.addTracks(['/m/a.mp3', '/m/gone.mp3', '/m/c.mp3', '/m/d.mp3'].map((p) => meta(p)));
		const panel = createPlayerStore({ playlist: list });
		await panel.ready;
		const stop = await startDetachedWindowDuties({ player: panel, playlist: list, keepsPlaylist: true });
		const asked: string[] = [];
		const stopAsked = await listen<string>('panel:play-track', (e) => void asked.push(String(e.payload)));
		await emit('sync:player-state', { isPlaying: true, isPaused: false, currentTrack: meta('/m/a.mp3'), position: 10, duration: 100, volume: 1 });
		await settle();
		expect(list.getState().currentIndex).toBe(0);
		const transport = createTransportController({ player: panel, playlist: list });

		await transport.playAt(1);
		await settle();
		expect(asked).toEqual(['/m/gone.mp3']);
		expect(list.getState().currentIndex).toBe(0);
		expect(told).toHaveBeenCalledWith('Datei nicht gefunden: /m/gone.mp3');

		holding = true;
		const first = transport.playAt(2);
		const second = transport.playAt(3);
		await settle();
		answers.pop()!();
		await settle();
		answers.pop()!();
		await Promise.all([first, second]);
		expect(asked).toEqual(['/m/gone.mp3', '/m/c.mp3', '/m/d.mp3']);
		expect(list.getState().currentIndex).toBe(3);
		stopAsked();
		stop();
	});
});

describe("detached playlist window and the main window's copy", () => {
	// The main window plays from its own copy of the playlist: a track taken out, moved or
	// added in the detached window must be what Next goes by there, not only after docking.
	it('takes over each save of the detached window, the playing track still marked', async () => {
		vi.useFakeTimers();
		const saved = keepSavedPlaylist();
		const { startDetachedWindowDuties, startMainWindowDuties } = await import('./panelWindows');
		const { createPlaylistStore } = await import('$lib/playlist/playlistStore');
		const { get, writable } = await import('svelte/store');
		const mainList = createPlaylistStore();
		const detachedList = createPlaylistStore();
		mainList.setPersistence(false);
		const playing = writable({ isPlaying: true, isPaused: false, currentTrack: meta('/m/b.mp3'), position: 0, duration: 100, volume: 1 });
		const main = { subscribe: playing.subscribe, getState: () => ({ ...get(playing) }) } as unknown as PlayerStore;
		const panel = { setPanelPlaybackRouter: () => {}, followPlayState: () => {}, setCurrentTrack: () => {} } as unknown as PlayerStore;
		for (const list of [mainList, detachedList]) {
			list.addTracks(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3', '/m/d.mp3'].map((p) => meta(p)));
			list.setCurrentIndex(1);
		}
		const stopMain = await startMainWindowDuties({ player: main, playlist: mainList, transport: {} as never, isPlaylistDetached: () => true });
		const stopPanel = await startDetachedWindowDuties({ player: panel, playlist: detachedList, keepsPlaylist: true });
		const paths = () => mainList.getState().tracks.map((t) => t.path);
		const next = () => mainList.getState().tracks[mainList.getNextIndex()]?.path;
		detachedList.removeTracks([2]);
		await vi.advanceTimersByTimeAsync(1000);
		expect(paths()).toEqual(['/m/a.mp3', '/m/b.mp3', '/m/d.mp3']);
		expect(next()).toBe('/m/d.mp3');
		// A save that went out before the detached window heard of the main window's new track
		// leaves the mark on the track that plays.
		playing.update((s) => ({ ...s, currentTrack: meta('/m/d.mp3') }));
		mainList.setCurrentIndex(2);
		detachedList.moveTracksTo([0], 3);
		await vi.advanceTimersByTimeAsync(1000);
		expect(paths()).toEqual(['/m/b.mp3', '/m/d.mp3', '/m/a.mp3']);
		expect(mainList.getState().currentIndex).toBe(1);
		expect(next()).toBe('/m/a.mp3');
		// Tracks added in the main window (its library, a remote's "play next") reach the
		// detached window and its save, and so stay in the main window's copy.
		mainList.addTracks([meta('/m/e.mp3')]);
		mainList.putAfterCurrent([meta('/m/f.mp3')]);
		detachedList.moveTracksTo([0], 0);
		await vi.advanceTimersByTimeAsync(1000);
		const want = ['/m/b.mp3', '/m/d.mp3', '/m/f.mp3', '/m/a.mp3', '/m/e.mp3'];
		expect(detachedList.getState().tracks.map((t) => t.path)).toEqual(want);
		expect(paths()).toEqual(want);
		expect(next()).toBe('/m/f.mp3');
		// The detached view sorted: Next in the main window follows the order shown there,
		// also over a later save.
		detachedList.setPlayOrder(['/m/e.mp3', '/m/d.mp3', '/m/b.mp3', '/m/a.mp3', '/m/f.mp3']);
		await settle();
		expect(next()).toBe('/m/b.mp3');
		detachedList.cycleRepeat();
		await vi.advanceTimersByTimeAsync(1000);
		expect(mainList.getState().repeat).toBe('one');
		detachedList.cycleRepeat();
		await vi.advanceTimersByTimeAsync(1000);
		mainList.setCurrentIndex(3);
		expect(next()).toBe('/m/f.mp3');
		stopPanel();
		stopMain();
	});
});

/**
 * A tab that plays and a second tab that follows it, each with its own copy of `tracks`:
 * `start` begins both tabs' duties, the following one's as a page that does not play.
 */
async function playingAndFollowingTabs(tracks: string[]) {
	vi.useFakeTimers();
	keepSavedPlaylist();
	const { startMainWindowDuties, createPlaylistStore, main } = await windowsKit();
	const playing = createPlaylistStore();
	const following = createPlaylistStore();
	following.setPersistence(false);
	for (const l of [playing, following]) l.addTracks(tracks.map((p) => meta(p)));
	const start = async () => [
		await startMainWindowDuties({ player: main, playlist: playing, transport: {} as never }),
		await startMainWindowDuties({ player: main, playlist: following, transport: {} as never, isPlayer: () => false })
	];
	const paths = (l: typeof playing) => l.getState().tracks.map((t) => t.path);
	return { playing, following, start, paths };
}

describe('shuffle and repeat with the playlist in its own window', () => {
	// The main window's player turns shuffle and repeat in its own copy; the window that keeps
	// the playlist saves it, and every save of it is taken over by the main window: the
	// choice went back to off with the next track, and was lost when the playlist came back.
	it('set in the main window are kept by the playlist window and survive its saves', async () => {
		vi.useFakeTimers();
		const saved = keepSavedPlaylist();
		const { startDetachedWindowDuties, startMainWindowDuties, createPlaylistStore, main, panel } = await windowsKit();
		const mainList = createPlaylistStore();
		const playlistWindow = createPlaylistStore();
		mainList.setPersistence(false);
		for (const l of [mainList, playlistWindow]) l.addTracks(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3'].map((p) => meta(p)));
		const stops = [
			await startMainWindowDuties({ player: main, playlist: mainList, transport: {} as never, isPlaylistDetached: () => true }),
			await startDetachedWindowDuties({ player: panel(), playlist: playlistWindow, keepsPlaylist: true })
		];
		mainList.toggleShuffle();
		mainList.cycleRepeat();
		mainList.cycleRepeat();
		await settle();
		// The playlist window saves for a change of its own (here: a track taken out).
		playlistWindow.removeTracks([2]);
		await vi.advanceTimersByTimeAsync(1000);
		expect(mainList.getState()).toMatchObject({ shuffle: true, repeat: 'all' });
		expect(JSON.parse(String(saved()))).toMatchObject({ shuffle: true, repeat: 'all' });
		stops.forEach((s) => s());
	});

	// A second tab follows the one that plays, whose copy of the playlist is the saved one:
	// it showed its own copy as it was when it stopped playing (shuffle, repeat, the mark).
	it('turned in the playing tab are shown in a following tab', async () => {
		const { playing, following, start } = await playingAndFollowingTabs(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3']);
		const stops = await start();
		playing.toggleShuffle();
		playing.cycleRepeat();
		playing.setCurrentIndex(2);
		await vi.advanceTimersByTimeAsync(1000);
		expect(following.getState()).toMatchObject({ shuffle: true, repeat: 'one', currentIndex: 2 });
		stops.forEach((s) => s());
	});

	// A second tab used for the library while the first one plays: what it added, took out or
	// cleared, and shuffle turned there, stayed in its own copy, which nothing saves; the tab
	// that plays never played the tracks, and its next save took them away in the second tab too.
	it('made in a following tab reach the tab that plays, and stay in both', async () => {
		const { playing, following, start, paths } = await playingAndFollowingTabs(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3']);
		const stops = await start();
		following.addTracks([meta('/m/d.mp3')]);
		following.putAfterCurrent([meta('/m/e.mp3')]);
		following.removeTracks([2]);
		following.toggleShuffle();
		await vi.advanceTimersByTimeAsync(1000);
		expect(paths(playing)).toEqual(['/m/e.mp3', '/m/a.mp3', '/m/c.mp3', '/m/d.mp3']);
		expect(playing.getState().shuffle).toBe(true);
		// The playing tab's next save is what the following tab shows: its edits are in it.
		playing.setCurrentIndex(2);
		await vi.advanceTimersByTimeAsync(1000);
		expect(paths(following)).toEqual(paths(playing));
		expect(following.getState()).toMatchObject({ shuffle: true, currentIndex: 2 });

		following.clear();
		await vi.advanceTimersByTimeAsync(1000);
		expect(paths(playing)).toEqual([]);
		stops.forEach((s) => s());
	});

	// Rows moved in the second tab, and an undo ("Rückgängig") of a removal there, stayed in its
	// own copy: the tab that plays went on in its old order, and its next save put the old
	// order, or the removal undone, back into the second tab.
	it('moved or undone in a following tab are the order the tab that plays goes by', async () => {
		const { playing, following, start, paths } = await playingAndFollowingTabs(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3', '/m/d.mp3']);
		playing.setCurrentIndex(1);
		await vi.advanceTimersByTimeAsync(1000);
		const stops = await start();
		const moves: [string, () => void, string[]][] = [
			['dragged', () => following.moveTracksTo([3], 0), ['/m/d.mp3', '/m/a.mp3', '/m/b.mp3', '/m/c.mp3']],
			['moved down', () => following.moveDown([1]), ['/m/d.mp3', '/m/b.mp3', '/m/a.mp3', '/m/c.mp3']],
			['moved up', () => following.moveUp([3]), ['/m/d.mp3', '/m/b.mp3', '/m/c.mp3', '/m/a.mp3']]
		];
		for (const [name, move, order] of moves) {
			move();
			await vi.advanceTimersByTimeAsync(1000);
			expect({ name, order: paths(playing) }).toEqual({ name, order });
			expect({ name, order: paths(following) }).toEqual({ name, order });
			// The mark stays on the track the tab that plays is at.
			expect(playing.getState().tracks[playing.getState().currentIndex].path).toBe('/m/b.mp3');
		}

		const before = following.getState();
		following.removeTracks([0, 2]);
		await vi.advanceTimersByTimeAsync(1000);
		expect(paths(playing)).toEqual(['/m/b.mp3', '/m/a.mp3']);
		following.restore(before);
		await vi.advanceTimersByTimeAsync(1000);
		expect(paths(playing)).toEqual(['/m/d.mp3', '/m/b.mp3', '/m/c.mp3', '/m/a.mp3']);
		expect(paths(following)).toEqual(paths(playing));
		stops.forEach((s) => s());
	});

	// Under shuffle a track put next waits in the copy that plays; put next in the playlist's
	// own window (or handed to it from a library window) it waited only there, and the main
	// window's Next went on shuffling past it.
	it.each([['the playlist window'], ['a library window']])('a track put next in %s under shuffle plays next', async (source) => {
		vi.useFakeTimers();
		keepSavedPlaylist();
		vi.spyOn(Math, 'random').mockReturnValue(0);
		const { startDetachedWindowDuties, startMainWindowDuties, createPlaylistStore, main, panel } = await windowsKit();
		const names = 'abcdefghijkl'.split('').map((c) => `/m/${c}.mp3`);
		const [mainList, playlistWindow, libraryList] = [createPlaylistStore(), createPlaylistStore(), createPlaylistStore()];
		for (const l of [mainList, playlistWindow, libraryList]) {
			l.setPersistence(l === playlistWindow);
			l.addTracks(names.map((p) => meta(p)));
			l.setCurrentIndex(11);
			l.toggleShuffle();
		}
		await vi.advanceTimersByTimeAsync(1000);
		const stops = [
			await startMainWindowDuties({ player: main, playlist: mainList, transport: {} as never, isPlaylistDetached: () => true }),
			await startDetachedWindowDuties({ player: panel(), playlist: playlistWindow, keepsPlaylist: true }),
			await startDetachedWindowDuties({ player: panel(), playlist: libraryList })
		];
		(source === 'a library window' ? libraryList : playlistWindow).putAfterCurrent([meta('/m/c.mp3')]);
		await vi.advanceTimersByTimeAsync(1000);
		const s = mainList.getState();
		expect(s.tracks.map((t) => t.path)).toEqual(playlistWindow.getState().tracks.map((t) => t.path));
		expect(s.tracks[s.currentIndex].path).toBe('/m/l.mp3');
		expect(s.tracks[mainList.getNextIndex()].path).toBe('/m/c.mp3');
		// Played, it waits no more: shuffle picks again.
		mainList.setCurrentIndex(mainList.getNextIndex());
		expect(mainList.getState().tracks[mainList.getNextIndex()].path).toBe('/m/a.mp3');
		stops.forEach((s) => s());
	});
});

describe('tracks added in another detached window', () => {
	// A detached library window adds to its own copy of the playlist, which nothing saves and
	// nothing plays from: the tracks must reach the copy that keeps the playlist.
	it('reach the main window with the playlist docked, and the playlist window when it is detached', async () => {
		vi.useFakeTimers();
		const saved = keepSavedPlaylist();
		const { startDetachedWindowDuties, startMainWindowDuties, createPlaylistStore, main, panel } = await windowsKit();
		const mainList = createPlaylistStore();
		const libraryList = createPlaylistStore();
		libraryList.setPersistence(false);
		let detached = false;
		const stops = [
			await startMainWindowDuties({ player: main, playlist: mainList, transport: {} as never, isPlaylistDetached: () => detached }),
			await startDetachedWindowDuties({ player: panel(), playlist: libraryList })
		];
		const paths = (l: typeof mainList) => l.getState().tracks.map((t) => t.path);
		libraryList.addTracks([meta('/m/a.mp3')]);
		await settle();
		expect(paths(mainList)).toEqual(['/m/a.mp3']);

		await mainList.saveToStorage();
		mainList.setPersistence(false);
		detached = true;
		const playlistWindow = createPlaylistStore();
		await playlistWindow.loadFromStorage();
		stops.push(await startDetachedWindowDuties({ player: panel(), playlist: playlistWindow, keepsPlaylist: true }));
		libraryList.putAfterCurrent([meta('/m/b.mp3')]);
		libraryList.addTracks([meta('/m/c.mp3')]);
		await vi.advanceTimersByTimeAsync(1000);
		expect(paths(playlistWindow)).toEqual(['/m/b.mp3', '/m/a.mp3', '/m/c.mp3']);
		expect(paths(mainList)).toEqual(['/m/b.mp3', '/m/a.mp3', '/m/c.mp3']);
		stops.forEach((s) => s());
	});

	// The library window's copy still held a track taken out in the window that keeps the
	// playlist, so adding it there again added nothing, and nothing reached the kept list.
	it.each([
		['docked in the main window', false],
		['in its own window', true]
	])('that were taken out of the playlist %s can be added again', async (_, detached) => {
		vi.useFakeTimers();
		keepSavedPlaylist();
		const { startDetachedWindowDuties, startMainWindowDuties, createPlaylistStore, main, panel } = await windowsKit();
		const mainList = createPlaylistStore();
		const libraryList = createPlaylistStore();
		libraryList.setPersistence(false);
		mainList.addTracks([meta('/m/a.mp3'), meta('/m/b.mp3')]);
		await mainList.saveToStorage();
		await libraryList.loadFromStorage();
		const stops = [
			await startMainWindowDuties({ player: main, playlist: mainList, transport: {} as never, isPlaylistDetached: () => detached }),
			await startDetachedWindowDuties({ player: panel(), playlist: libraryList })
		];
		let kept = mainList;
		if (detached) {
			mainList.setPersistence(false);
			kept = createPlaylistStore();
			await kept.loadFromStorage();
			stops.push(await startDetachedWindowDuties({ player: panel(), playlist: kept, keepsPlaylist: true }));
		}
		const paths = (l: typeof mainList) => l.getState().tracks.map((t) => t.path);
		libraryList.addTracks([meta('/m/c.mp3')]);
		await vi.advanceTimersByTimeAsync(1000);
		expect(paths(kept)).toEqual(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3']);
		kept.removeTrack(2);
		await vi.advanceTimersByTimeAsync(1000);
		expect(paths(libraryList)).toEqual(['/m/a.mp3', '/m/b.mp3']);
		libraryList.addTracks([meta('/m/c.mp3')]);
		await vi.advanceTimersByTimeAsync(1000);
		expect(paths(kept)).toEqual(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3']);
		expect(paths(mainList)).toEqual(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3']);
		stops.forEach((s) => s());
	});
});

describe('the playlist replaced or cut from another window', () => {
	// "Abspielen" in a detached library replaces the playlist ("Playlist ersetzt"): its copy
	// was emptied and refilled, but only the new tracks reached the copy that is kept, which
	// then held the old list with the new one appended.
	it('is replaced in the copy that is kept, docked or in its own window', async () => {
		vi.useFakeTimers();
		const saved = keepSavedPlaylist();
		const { startDetachedWindowDuties, startMainWindowDuties, createPlaylistStore, main, panel } = await windowsKit();
		const mainList = createPlaylistStore();
		const libraryList = createPlaylistStore();
		libraryList.setPersistence(false);
		for (const l of [mainList, libraryList]) l.addTracks([meta('/m/alt1.mp3'), meta('/m/alt2.mp3')]);
		let detached = false;
		const stops = [
			await startMainWindowDuties({ player: main, playlist: mainList, transport: {} as never, isPlaylistDetached: () => detached }),
			await startDetachedWindowDuties({ player: panel(), playlist: libraryList })
		];
		const paths = (l: typeof mainList) => l.getState().tracks.map((t) => t.path);
		libraryList.clear();
		libraryList.addTracks([meta('/m/neu1.mp3'), meta('/m/neu2.mp3')]);
		await settle();
		expect(paths(mainList)).toEqual(['/m/neu1.mp3', '/m/neu2.mp3']);

		// The playlist in its own window: a replace there from the library, and one in the main
		// window (files dropped onto its player), both replace the kept list.
		await mainList.saveToStorage();
		mainList.setPersistence(false);
		detached = true;
		const playlistWindow = createPlaylistStore();
		await playlistWindow.loadFromStorage();
		stops.push(await startDetachedWindowDuties({ player: panel(), playlist: playlistWindow, keepsPlaylist: true }));
		libraryList.clear();
		libraryList.addTracks([meta('/m/drei.mp3')]);
		await vi.advanceTimersByTimeAsync(1000);
		expect(paths(playlistWindow)).toEqual(['/m/drei.mp3']);
		mainList.clear();
		mainList.addTracks([meta('/m/vier.mp3')]);
		await vi.advanceTimersByTimeAsync(1000);
		expect(paths(playlistWindow)).toEqual(['/m/vier.mp3']);
		expect(paths(mainList)).toEqual(['/m/vier.mp3']);
		stops.forEach((s) => s());
	});

	// The library's playlist mark and "Endgültig löschen" take tracks out of the window's own
	// copy; the kept list kept them. Putting tracks next, which moves them, takes none out.
	it('loses the tracks taken out elsewhere, and no track when tracks are put next', async () => {
		vi.useFakeTimers();
		const { startDetachedWindowDuties, startMainWindowDuties, createPlaylistStore, main, panel } = await windowsKit();
		const mainList = createPlaylistStore();
		const libraryList = createPlaylistStore();
		for (const l of [mainList, libraryList]) {
			l.setPersistence(false);
			l.addTracks(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3', '/m/d.mp3'].map((p) => meta(p)));
		}
		// The main window plays c; the library window's copy still marks a.
		mainList.setCurrentIndex(2);
		libraryList.setCurrentIndex(0);
		const stops = [
			await startMainWindowDuties({ player: main, playlist: mainList, transport: {} as never }),
			await startDetachedWindowDuties({ player: panel(), playlist: libraryList })
		];
		const paths = (l: typeof mainList) => l.getState().tracks.map((t) => t.path);
		libraryList.removeTrack(1);
		await settle();
		expect(paths(mainList)).toEqual(['/m/a.mp3', '/m/c.mp3', '/m/d.mp3']);
		libraryList.putAfterCurrent([meta('/m/c.mp3')]);
		await settle();
		expect(paths(mainList)).toEqual(['/m/a.mp3', '/m/c.mp3', '/m/d.mp3']);
		expect(mainList.getState().tracks[mainList.getState().currentIndex]?.path).toBe('/m/c.mp3');
		stops.forEach((s) => s());
	});
});

describe('detached playlist window and moved files', () => {
	// With the playlist in a window of its own, that window saves it: a file the back end
	// found again under a new path must get that path there, or the saved playlist keeps
	// the old one and the track fails to play.
	it('follows the back end relinks in its own playlist, without a notice', async () => {
		const { get } = await import('svelte/store');
		const { startDetachedWindowDuties } = await import('./panelWindows');
		const { playlistStore } = await import('$lib/playlist/playlistStore');
		const { toasts } = await import('$lib/shared/toast');
		const player = { setPanelPlaybackRouter: () => {}, followPlayState: () => {}, setCurrentTrack: () => {} } as unknown as PlayerStore;
		playlistStore.addTracks([meta('/old/a.mp3'), meta('/old/b.mp3')]);
		const stop = await startDetachedWindowDuties({ player, playlist: playlistStore });
		bridge.fire('tracks_relinked', { pairs: [{ old_path: '/old/a.mp3', new_path: '/new/a.mp3' }], count: 1 });
		await settle();
		expect(get(playlistStore.tracks).map((t) => t.path)).toEqual(['/new/a.mp3', '/old/b.mp3']);
		expect(get(toasts)).toHaveLength(0);
		stop();
		bridge.fire('tracks_relinked', { pairs: [{ old_path: '/old/b.mp3', new_path: '/new/b.mp3' }], count: 1 });
		await settle();
		expect(get(playlistStore.tracks).map((t) => t.path)).toEqual(['/new/a.mp3', '/old/b.mp3']);
	});
});

// The main window's copy of the playlist, the detached playlist's and a detached database
// window's, each holding `paths`, with the duties of their windows started.
async function threeCopies(paths: string[]) {
	const { startDetachedWindowDuties, startMainWindowDuties, createPlaylistStore, main, panel } = await windowsKit();
	const mainList = createPlaylistStore();
	const playlistWindow = createPlaylistStore();
	const databaseList = createPlaylistStore();
	mainList.setPersistence(false);
	databaseList.setPersistence(false);
	for (const l of [mainList, playlistWindow, databaseList]) l.addTracks(paths.map((p) => meta(p)));
	const stops = [
		await startMainWindowDuties({ player: main, playlist: mainList, transport: {} as never, isPlaylistDetached: () => true }),
		await startDetachedWindowDuties({ player: panel(), playlist: playlistWindow, keepsPlaylist: true }),
		await startDetachedWindowDuties({ player: panel(), playlist: databaseList })
	];
	return { mainList, playlistWindow, databaseList, stops };
}

describe('files renamed or retagged, and tags set, in another window', () => {
	// A detached database window renames files and writes their tags for its own copy of the
	// playlist, which nothing saves or plays: the main window's copy and the detached
	// playlist's must follow, or they keep a path that names no file any more and the old title.
	it('reach the copy that plays and the copy that keeps the playlist, and go round no further', async () => {
		vi.useFakeTimers();
		let saved: string | null = null;
		bridge.on('save_playlist_state', ({ data }) => void (saved = String(data)));
		const { mainList, playlistWindow, databaseList, stops } = await threeCopies(['/m/Björk - Jóga.mp3', '/m/b.mp3']);
		const told: string[] = [];
		for (const l of [mainList, playlistWindow, databaseList]) stops.push(l.followFiles((c) => void told.push(c.renamed ? 'rename' : c.retagged ? 'retag' : 'tags')));
		databaseList.renamePath('/m/Björk - Jóga.mp3', '/m/01 Jóga.mp3');
		databaseList.updateTrackMetadata('/m/b.mp3', { title: 'Hunter', artist: 'Björk' });
		// The user's own tags are set in the main window's player, and shown in the playlist's.
		mainList.updateTrackUserTags('/m/b.mp3', ['ruhig', 'über-laut']);
		await vi.advanceTimersByTimeAsync(1000);
		for (const l of [mainList, playlistWindow]) {
			expect(l.getState().tracks.map((t) => [t.path, t.title, t.tags ?? []])).toEqual([
				['/m/01 Jóga.mp3', 'Björk - Jóga.mp3', []],
				['/m/b.mp3', 'Hunter', ['ruhig', 'über-laut']]
			]);
		}
		// The copy that keeps the playlist saved the new name; each window heard each change once.
		expect(JSON.parse(String(saved)).tracks.map((t: { path: string }) => t.path)).toEqual(['/m/01 Jóga.mp3', '/m/b.mp3']);
		expect(told.sort()).toEqual(['rename', 'rename', 'rename', 'retag', 'retag', 'retag', 'tags', 'tags', 'tags']);
		stops.forEach((s) => s());
	});
});

describe('files relinked in another window', () => {
	// A relink of a moved folder renames thousands of files at once. Told to the other windows
	// one rename at a time, each copy of the playlist went through its whole list for each
	// file, and its view was laid out anew each time: a detached playlist window stood still.
	it('reach the other copies as one rename of them all, before a change told after them', async () => {
		vi.useFakeTimers();
		const { startDetachedWindowDuties, startMainWindowDuties, createPlaylistStore, main, panel } = await windowsKit();
		const mainList = createPlaylistStore();
		const playlistWindow = createPlaylistStore();
		mainList.setPersistence(false);
		const tracks = () => ['/m/a.mp3', '/m/b.mp3', '/m/c.mp3', '/m/d.mp3'].map((p) => meta(p));
		for (const l of [mainList, playlistWindow]) l.addTracks(tracks());
		const stops = [
			await startMainWindowDuties({ player: main, playlist: mainList, transport: {} as never, isPlaylistDetached: () => true }),
			await startDetachedWindowDuties({ player: panel(), playlist: playlistWindow, keepsPlaylist: true })
		];
		let replaced = -1;
		stops.push(playlistWindow.tracks.subscribe(() => void replaced++));
		mainList.renamePaths([
			{ from: '/m/a.mp3', to: '/n/a.mp3' },
			{ from: '/m/b.mp3', to: '/n/b.mp3' },
			{ from: '/m/c.mp3', to: '/n/c.mp3' }
		]);
		// A retag told after them comes after them.
		mainList.updateTrackMetadata('/n/c.mp3', { title: 'Neu' });
		await vi.advanceTimersByTimeAsync(1000);
		expect(playlistWindow.getState().tracks.map((t) => [t.path, t.title])).toEqual([
			['/n/a.mp3', 'a.mp3'],
			['/n/b.mp3', 'b.mp3'],
			['/n/c.mp3', 'Neu'],
			['/m/d.mp3', 'd.mp3']
		]);
		// Once for the renames, once for the retag.
		expect(replaced).toBe(2);
		stops.forEach((s) => s());
	});

	// Tags taken for every rated track in a detached database window: each track's tags were
	// a message of their own, and each other copy went through its whole list for each.
	it('tags set on many files reach the other copies in one pass, before a change told after them', async () => {
		vi.useFakeTimers();
		const { mainList, playlistWindow, databaseList, stops } = await threeCopies(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3', '/m/d.mp3']);
		let replaced = -1;
		stops.push(playlistWindow.tracks.subscribe(() => void replaced++));
		databaseList.updateTracksUserTags([
			{ path: '/m/a.mp3', tags: ['rock'] },
			{ path: '/m/b.mp3', tags: ['ruhig'] },
			{ path: '/m/c.mp3', tags: ['rock', 'live'] }
		]);
		databaseList.updateTrackMetadata('/m/c.mp3', { title: 'Neu' });
		databaseList.updateTrackUserTags('/m/d.mp3', ['spät']);
		await vi.advanceTimersByTimeAsync(1000);
		for (const l of [mainList, playlistWindow])
			expect(l.getState().tracks.map((t) => [t.path, t.title, t.tags ?? []])).toEqual([
				['/m/a.mp3', 'a.mp3', ['rock']],
				['/m/b.mp3', 'b.mp3', ['ruhig']],
				['/m/c.mp3', 'Neu', ['rock', 'live']],
				['/m/d.mp3', 'd.mp3', ['spät']]
			]);
		// Once for the three tag lists, once for the retag, once for the last tags.
		expect(replaced).toBe(3);
		stops.forEach((s) => s());
	});
});

describe('detached window following the main window', () => {
	// The main window's stop sends no engine event; its state message is all a detached
	// window learns. A radio window that still took the station for playing would answer
	// the next click on it with another stop instead of playing it again.
	it('shows whether the main window plays, pauses or has stopped', async () => {
		bridge.on('get_metadata', ({ path }) => meta(String(path)));
		const { startDetachedWindowDuties } = await import('./panelWindows');
		const { playerStore } = await import('$lib/player/playerStore');
		const { playlistStore } = await import('$lib/playlist/playlistStore');
		const { emit } = await import('$lib/shared/ipc');
		const stop = await startDetachedWindowDuties({ player: playerStore, playlist: playlistStore });
		const stream = 'https://radio.example/live.mp3';
		const track = { ...meta(stream), duration: null };
		const cases: [boolean, boolean, number][] = [
			[true, false, 12],
			[false, true, 30],
			[true, false, 31],
			[false, false, 0]
		];
		for (const [isPlaying, isPaused, position] of cases) {
			await emit('sync:player-state', { isPlaying, isPaused, currentTrack: track, position, duration: 0, volume: 1 });
			await settle();
			const s = playerStore.getState();
			expect({ isPlaying: s.isPlaying, isPaused: s.isPaused, position: s.position, path: s.currentTrack?.path }).toEqual({ isPlaying, isPaused, position, path: stream });
		}
		stop();
	});
});

/**
 * A main window's player (a store the test moves, playing at `volume`) and a detached
 * window's, on one playlist, before either window's duties run.
 */
async function mainAndDetachedStores(volume: number) {
	const { createPlayerStore } = await import('$lib/player/playerStore');
	const { createPlaylistStore } = await import('$lib/playlist/playlistStore');
	const { writable, get } = await import('svelte/store');
	const playing = writable({ isPlaying: true, isPaused: false, currentTrack: meta('/m/a.mp3'), position: 3, duration: 100, volume });
	const main = { subscribe: playing.subscribe, getState: () => ({ ...get(playing) }) } as unknown as PlayerStore;
	const playlist = createPlaylistStore();
	playlist.setPersistence(false);
	const panel = createPlayerStore({ playlist });
	await panel.ready;
	return { playing, main, playlist, panel };
}

/** The same with each window's duties running; `stops` ends them. */
async function mainAndDetachedPlayers() {
	const { startDetachedWindowDuties, startMainWindowDuties } = await import('./panelWindows');
	const { playing, main, playlist, panel } = await mainAndDetachedStores(1);
	const stops = [await startMainWindowDuties({ player: main, playlist, transport: {} as never }), await startDetachedWindowDuties({ player: panel, playlist })];
	return { playing, panel, playlist, stops };
}

describe('detached windows open while the main page starts again', () => {
	// A reloaded main page told its state only when it next changed: the windows it found open
	// went on showing the track, play state and position from before, which nothing sent them.
	it("show the main page's state once it knows what the engine holds, not its guess before", async () => {
		const { startDetachedWindowDuties, startMainWindowDuties } = await import('./panelWindows');
		const { writable } = await import('svelte/store');
		const { playing, main, playlist, panel } = await mainAndDetachedStores(0.5);
		playing.set({ isPlaying: false, isPaused: true, currentTrack: meta('/m/a.mp3'), position: 42, duration: 100, volume: 0.5 });
		// Open before the main page: its ask for the state went unanswered.
		const stopPanel = await startDetachedWindowDuties({ player: panel, playlist });
		await settle();
		const engineShown = writable(false);
		const stopMain = await startMainWindowDuties({ player: main, playlist, transport: {} as never, engineShown });
		await settle();
		expect(panel.getState().currentTrack).toBeNull();
		engineShown.set(true);
		await settle();
		const s = panel.getState();
		expect({ path: s.currentTrack?.path, isPlaying: s.isPlaying, isPaused: s.isPaused, position: s.position, volume: s.volume }).toEqual({
			path: '/m/a.mp3',
			isPlaying: false,
			isPaused: true,
			position: 42,
			volume: 0.5
		});
		stopMain();
		stopPanel();
	});

	// The order the playlist's own window shows was told only as it changed: after a reload of
	// the main page, Next there went by the list's own order instead of the sorted one shown.
	it("have the main page go by the order the playlist's own window shows", async () => {
		vi.useFakeTimers();
		keepSavedPlaylist();
		const { startDetachedWindowDuties, startMainWindowDuties, createPlaylistStore, main, panel } = await windowsKit();
		const tracks = ['/m/a.mp3', '/m/b.mp3', '/m/c.mp3', '/m/d.mp3'];
		const kept = createPlaylistStore();
		const mainList = createPlaylistStore();
		mainList.setPersistence(false);
		for (const list of [kept, mainList]) {
			list.addTracks(tracks.map((p) => meta(p)));
			list.setCurrentIndex(0);
		}
		const stopPanel = await startDetachedWindowDuties({ player: panel(), playlist: kept, keepsPlaylist: true });
		kept.setPlayOrder(['/m/a.mp3', '/m/d.mp3', '/m/c.mp3', '/m/b.mp3']);
		await settle();
		const stopMain = await startMainWindowDuties({ player: main, playlist: mainList, transport: {} as never, isPlaylistDetached: () => true });
		await settle();
		expect(mainList.getState().tracks[mainList.getNextIndex()]?.path).toBe('/m/d.mp3');
		stopMain();
		stopPanel();
	});
});

describe('the position in a detached window', () => {
	// The engine tells positions only while it sounds: a seek in a pause reached a detached
	// window (its lyrics' current line, its seek bar) only once playback went on.
	it('follows a seek while paused, without a message for each position while playing', async () => {
		const { playing, panel, stops } = await mainAndDetachedPlayers();
		await settle();
		const { listen } = await import('$lib/shared/ipc');
		let sent = 0;
		stops.push(await listen('sync:player-state', () => void (sent += 1)));
		playing.update((s) => ({ ...s, position: 4 }));
		playing.update((s) => ({ ...s, position: 5 }));
		await settle();
		expect(sent).toBe(0);
		playing.update((s) => ({ ...s, isPlaying: false, isPaused: true, position: 30 }));
		await settle();
		expect(panel.getState().position).toBe(30);
		playing.update((s) => ({ ...s, position: 95 }));
		await settle();
		expect(panel.getState()).toMatchObject({ isPaused: true, position: 95 });
		stops.forEach((s) => s());
	});
});

describe('quick play requests from a detached window', () => {
	// Two tracks double-clicked in a detached library one after the other: the engine may
	// answer the first after the second. The playlist's mark, which Next goes by, must be on
	// the track that plays, and the track that was overtaken is not added for it.
	it('leave the playlist marking the track that plays when the first answer comes last', async () => {
		for (const c of ['record_play_start_full', 'record_play_end', 'get_track_tags_batch', 'lastfm_now_playing', 'listenbrainz_now_playing'])
			bridge.on(c, () => null);
		bridge.on('get_track_stats_batch', () => ({}));
		const answers = new Map<string, () => void>();
		bridge.on('play_track', ({ path }) => new Promise((done) => answers.set(String(path), () => done(meta(String(path))))));
		const { startMainWindowDuties } = await import('./panelWindows');
		const { createPlayerStore } = await import('$lib/player/playerStore');
		const { createPlaylistStore } = await import('$lib/playlist/playlistStore');
		const { emit } = await import('$lib/shared/ipc');
		const playlist = createPlaylistStore();
		playlist.setPersistence(false);
		playlist.addTracks([meta('/m/a.mp3'), meta('/m/b.mp3'), meta('/m/c.mp3')]);
		const main = createPlayerStore({ playlist });
		await main.ready;
		const stop = await startMainWindowDuties({ player: main, playlist, transport: {} as never });
		await emit('panel:play-track', '/m/a.mp3');
		await emit('panel:play-track', '/m/neu.mp3');
		await vi.waitFor(() => expect(answers.size).toBe(2));
		answers.get('/m/neu.mp3')!();
		await settle();
		answers.get('/m/a.mp3')!();
		await settle();
		expect(main.getState().currentTrack?.path).toBe('/m/neu.mp3');
		const s = playlist.getState();
		expect(s.tracks.map((t) => t.path)).toEqual(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3', '/m/neu.mp3']);
		expect(s.tracks[s.currentIndex]?.path).toBe('/m/neu.mp3');
		stop();
	});
});

describe('the volume in a detached window', () => {
	// The volume keys (arrows, M) and Ctrl+wheel work in every window and step from the
	// volume the window knows: a detached window knew only the one at its start, so Arrow Up
	// there took the main window's 30 % to 105 % at once.
	it('follows the main window, so a step there goes from the volume that is heard', async () => {
		const { createTransportController } = await import('$lib/player/transport');
		const { playing, panel, playlist, stops } = await mainAndDetachedPlayers();
		await settle();
		expect(panel.getState().volume).toBe(1);
		playing.update((s) => ({ ...s, volume: 0.3 }));
		await settle();
		expect(panel.getState().volume).toBe(0.3);
		expect(createTransportController({ player: panel, playlist }).currentVolume()).toBe(0.3);
		stops.forEach((s) => s());
	});
	// While a network target plays, the engine here is only muted: its volume is 0. A detached
	// window showed that 0, and its volume keys stepped from it, not from what sounds.
	it('is the network target\'s while one plays, follows the target\'s changes and sets the target\'s', async () => {
		const { startDetachedWindowDuties, startMainWindowDuties } = await import('./panelWindows');
		const { createTransportController } = await import('$lib/player/transport');
		const { createOutputRouter } = await import('$lib/player/outputRouter');
		const { playing, main, playlist, panel } = await mainAndDetachedStores(0);
		vi.useFakeTimers();
		let targetVolume = 0.6;
		bridge.on('sonos_status', () => ({ state: 'PLAYING', position_seconds: 3, duration_seconds: 100, volume: targetVolume }));
		const router = createOutputRouter();
		router.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await vi.advanceTimersByTimeAsync(2000);
		const transport = createTransportController({ player: main, playlist, router });
		const stops = [await startMainWindowDuties({ player: main, playlist, transport, router }), await startDetachedWindowDuties({ player: panel, playlist })];
		playing.update((s) => ({ ...s, isPlaying: false, isPaused: true }));
		await settle();
		expect(panel.getState().volume).toBe(0.6);
		targetVolume = 0.25;
		await vi.advanceTimersByTimeAsync(2000);
		expect(panel.getState().volume).toBe(0.25);
		// A volume set there is the target's too: the engine here stays muted.
		bridge.on('sonos_set_volume', () => null);
		bridge.on('set_volume', () => null);
		await createTransportController({ player: panel, playlist }).changeVolume(0.5);
		await settle();
		expect(bridge.callsOf('sonos_set_volume')).toEqual([{ deviceId: 'S1', volume: 0.5 }]);
		expect(bridge.callsOf('set_volume')).toEqual([]);
		expect(panel.getState().volume).toBe(0.5);
		router.resetToLocal();
		stops.forEach((s) => s());
	});
	// A speaker at a fixed volume (its line out) takes none: nothing changed in the main window,
	// so it told nothing, and the window kept the volume asked, its next key stepping from there.
	it('goes back to the volume that sounds when the target refuses the one set there', async () => {
		const { startDetachedWindowDuties, startMainWindowDuties } = await import('./panelWindows');
		const { createTransportController } = await import('$lib/player/transport');
		const { createOutputRouter } = await import('$lib/player/outputRouter');
		const { main, playlist, panel } = await mainAndDetachedStores(0);
		vi.useFakeTimers();
		bridge.on('sonos_status', () => ({ state: 'PLAYING', position_seconds: 3, duration_seconds: 100, volume: 0.6 }));
		bridge.on('sonos_set_volume', () => {
			throw 'Küche: UPnP-Fehler 800 (Fixed volume)';
		});
		const router = createOutputRouter();
		router.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		await vi.advanceTimersByTimeAsync(2000);
		const transport = createTransportController({ player: main, playlist, router });
		const stops = [await startMainWindowDuties({ player: main, playlist, transport, router }), await startDetachedWindowDuties({ player: panel, playlist })];
		await vi.advanceTimersByTimeAsync(2000);
		expect(panel.getState().volume).toBe(0.6);
		await createTransportController({ player: panel, playlist }).changeVolume(0.9);
		await settle();
		expect(bridge.callsOf('sonos_set_volume')).toEqual([{ deviceId: 'S1', volume: 0.9 }]);
		await vi.advanceTimersByTimeAsync(4000);
		expect(panel.getState().volume).toBe(0.6);
		router.resetToLocal();
		stops.forEach((s) => s());
	});
	// A second tab follows the playing one by reading the engine anew: while a target plays,
	// the engine's volume is its mute, not what sounds.
	it('is the one the playing page tells in a following tab, not the muted engine\'s', async () => {
		bridge.on('get_player_state', () => ({ is_playing: true, position: 3, duration: 100, volume: 0, current_track: meta('/m/a.mp3') }));
		const { startMainWindowDuties } = await import('./panelWindows');
		const { createPlayerStore } = await import('$lib/player/playerStore');
		const { createPlaylistStore } = await import('$lib/playlist/playlistStore');
		const { emit } = await import('$lib/shared/ipc');
		const playlist = createPlaylistStore();
		playlist.setPersistence(false);
		const follower = createPlayerStore({ playlist });
		await follower.ready;
		const stop = await startMainWindowDuties({ player: follower, playlist, transport: {} as never, isPlayer: () => false });
		await emit('sync:player-state', { isPlaying: true, isPaused: false, currentTrack: meta('/m/a.mp3'), position: 3, duration: 100, volume: 0.6 });
		await vi.waitFor(() => expect(follower.getState().currentTrack?.path).toBe('/m/a.mp3'));
		await settle();
		expect(follower.getState().volume).toBe(0.6);
		stop();
	});
});

describe('seeking in a detached window', () => {
	// The main window times the play and drives the network target: a seek that went to the
	// engine from here left both behind (a restart was no new play, the target played on).
	it('is carried out by the main window: a seek to the start begins a new play there, and the target follows', async () => {
		vi.useFakeTimers({ now: 1_000_000 });
		for (const c of ['seek', 'record_play_start_full', 'record_play_end', 'record_playback_event', 'sonos_seek', 'get_track_tags_batch', 'lastfm_now_playing', 'listenbrainz_now_playing', 'lastfm_scrobble', 'listenbrainz_scrobble'])
			bridge.on(c, () => null);
		bridge.on('get_track_stats_batch', () => ({}));
		bridge.on('play_track', ({ path }) => meta(String(path), { duration: 200 }));
		const { startDetachedWindowDuties, startMainWindowDuties } = await import('./panelWindows');
		const { createPlayerStore } = await import('$lib/player/playerStore');
		const { createTransportController } = await import('$lib/player/transport');
		const { createOutputRouter } = await import('$lib/player/outputRouter');
		const { playlistStore } = await import('$lib/playlist/playlistStore');
		const main = createPlayerStore();
		const panel = createPlayerStore();
		await Promise.all([main.ready, panel.ready]);
		const router = createOutputRouter();
		router.activeSink.set({ kind: 'sonos', deviceId: 'S1', name: 'Küche' });
		const stopMain = await startMainWindowDuties({ player: main, playlist: playlistStore, transport: createTransportController({ player: main, router }) });
		const stopPanel = await startDetachedWindowDuties({ player: panel, playlist: playlistStore });
		const panelTransport = createTransportController({ player: panel });
		await main.playTrack('/m/a.mp3');
		await vi.advanceTimersByTimeAsync(100_000);
		bridge.fire('player:position', 100);
		await settle();
		await panelTransport.seekTo(42);
		await settle();
		expect(bridge.callsOf('seek')).toEqual([{ position: 42 }]);
		expect(bridge.callsOf('sonos_seek')).toEqual([{ deviceId: 'S1', positionSeconds: 42 }]);
		bridge.fire('player:position', 100);
		await settle();
		await panelTransport.seekTo(0);
		await settle();
		await vi.advanceTimersByTimeAsync(500);
		bridge.fire('player:position', 0.5);
		await settle();
		await main.settled();
		expect(bridge.callsOf('seek')).toEqual([{ position: 42 }, { position: 0 }]);
		expect(bridge.callsOf('record_play_end')).toMatchObject([{ path: '/m/a.mp3', playedDuration: 100, wasSkipped: false }]);
		expect(bridge.callsOf('record_play_start_full').map((a) => a.path)).toEqual(['/m/a.mp3', '/m/a.mp3']);
		stopPanel();
		stopMain();
		router.resetToLocal();
	});
});

describe('the crossfade set in a detached window', () => {
	// The main window times the play of the track fading out: set from the settings of a
	// window of their own, a shorter fade cut that track off while its play ran on there.
	it('cuts the fade running in the main window short there too', async () => {
		vi.useFakeTimers({ now: 1_000_000 });
		for (const c of ['record_play_start_full', 'record_play_end', 'get_track_tags_batch', 'lastfm_now_playing', 'listenbrainz_now_playing', 'lastfm_scrobble', 'listenbrainz_scrobble'])
			bridge.on(c, () => null);
		bridge.on('get_track_stats_batch', () => ({}));
		bridge.on('play_track', ({ path }) => meta(String(path), { duration: 30 }));
		const { startDetachedWindowDuties, startMainWindowDuties } = await import('./panelWindows');
		const { createPlayerStore } = await import('$lib/player/playerStore');
		const { playlistStore } = await import('$lib/playlist/playlistStore');
		const main = createPlayerStore();
		const panel = createPlayerStore();
		await Promise.all([main.ready, panel.ready]);
		const stopMain = await startMainWindowDuties({ player: main, playlist: playlistStore, transport: {} as never });
		const stopPanel = await startDetachedWindowDuties({ player: panel, playlist: playlistStore });
		await main.playTrack('/m/a.mp3');
		await vi.advanceTimersByTimeAsync(18_000);
		bridge.fire('player:position', 18);
		await settle();
		bridge.fire('player:gapless-track-changed', meta('/m/b.mp3', { duration: 200 }));
		await settle(40);
		bridge.fire('player:position', 0.5);
		await vi.advanceTimersByTimeAsync(3000);
		panel.crossfadeSet(0);
		await settle();
		await vi.advanceTimersByTimeAsync(20_000);
		await main.settled();
		expect(bridge.callsOf('record_play_end')).toMatchObject([{ path: '/m/a.mp3', playedDuration: 21, naturallyEnded: true }]);
		stopPanel();
		stopMain();
	});
});

/** A message the page posts to the shell, as the window tests read it. */
interface ShellMessage {
	op?: string;
	label?: string;
	args?: Record<string, unknown>;
}
/** The shell's handler the page posts its window operations to; a test puts its own in. */
/** The panels whose close the page tells when the shell reports `label`'s window closing. */
async function closesToldFor(onPanelClosed: (f: (p: string) => void) => Promise<() => void>, label: string): Promise<string[]> {
	const closed: string[] = [];
	const stop = await onPanelClosed((p) => void closed.push(p));
	bridge.fire('window:close-requested', { label });
	await settle();
	stop();
	return closed;
}

const shellIpc = () =>
	(globalThis as unknown as { webkit: { messageHandlers: { ipc: { postMessage: (m: ShellMessage) => Promise<unknown> } } } }).webkit.messageHandlers.ipc;

describe('opening a panel window', () => {
	/** A shell that builds windows only when told to, and refuses a label it already has. */
	function slowShell() {
		const ipc = shellIpc();
		const ops: ShellMessage[] = [];
		const labels = new Set<string>();
		const pending: (() => void)[] = [];
		ipc.postMessage = async (m: ShellMessage) => {
			ops.push(m);
			if (m.op !== 'webview:create_webview_window') return { ok: true, value: null };
			const label = String(m.args?.label);
			if (labels.has(label)) return { ok: false, error: `a webview with label \`${label}\` already exists` };
			labels.add(label);
			return new Promise((done) => pending.push(() => done({ ok: true, value: { label } })));
		};
		return { ops, finish: () => pending.splice(0).forEach((f) => f()) };
	}

	// The main page reloaded ("Neu laden" after a failure) while panels had windows of their
	// own: it knew none of them, so an undock click tried to build a second window and failed,
	// and the close of one no longer brought its panel (the playlist) back.
	it('takes over the panel windows still open when the main page starts again', async () => {
		const shell = slowShell();
		const ipc = shellIpc();
		const answer = ipc.postMessage;
		ipc.postMessage = async (m: ShellMessage) =>
			m.op === 'window:get_all_windows' ? (shell.ops.push(m), { ok: true, value: ['main', 'panel-playlist', 'panel-library', 'panel-nope'] }) : answer(m);
		const { adoptOpenPanelWindows, onPanelClosed, openPanelWindow } = await import('./panelWindows');
		expect(await adoptOpenPanelWindows()).toEqual(['playlist', 'library']);
		await openPanelWindow('library');
		expect(shell.ops.map((m) => [m.op, m.label])).toEqual([
			['window:get_all_windows', undefined],
			['window:set_focus', 'panel-library']
		]);
		expect(await closesToldFor(onPanelClosed, 'panel-playlist')).toEqual(['playlist']);
	});

	// A panel window closed while the reloaded main page was still taking the windows over was
	// taken for open: the playlist stayed hidden in the main page with no window of its own, or
	// was hidden again after its close was told, and the next undock click focused a window that
	// was gone instead of building one. The window listed after the other goes the same way.
	it.each([
		['playlist', 'library'],
		['library', 'playlist']
	] as const)('takes the %s window closed while the windows are taken over for closed, at whatever step the close comes', async (gone, kept) => {
		vi.spyOn(console, 'log').mockImplementation(() => {});
		const ipc = shellIpc();
		// Steps whose answer named the window after its close was told to the main page.
		const hiddenAgain: number[] = [];
		// -1: the close comes while the shell is asked which windows are open, and the shell still
		// lists the window; n from 0: n turns after that answer, until the close comes after the
		// taking over has ended.
		for (let turns = -1; turns < 100; turns++) {
			vi.resetModules();
			const ops: ShellMessage[] = [];
			let asked!: () => void;
			let answer!: () => void;
			const wasAsked = new Promise<void>((r) => (asked = r));
			const answered = new Promise<void>((r) => (answer = r));
			ipc.postMessage = async (m: ShellMessage) => {
				ops.push(m);
				if (m.op === 'window:get_all_windows') {
					asked();
					await answered;
					return { ok: true, value: ['main', 'panel-playlist', 'panel-library'] };
				}
				return { ok: true, value: m.op === 'webview:create_webview_window' ? { label: m.args?.label } : null };
			};
			const { adoptOpenPanelWindows, onPanelClosed, openPanelWindow } = await import('./panelWindows');
			let told = false;
			const stop = await onPanelClosed((p) => void (p === gone && (told = true)));
			let ended = false;
			let toldBefore = false;
			const adoption = adoptOpenPanelWindows().finally(() => void ((ended = true), (toldBefore = told)));
			await wasAsked;
			if (turns >= 0) answer();
			for (let i = 0; i < turns; i++) await Promise.resolve();
			const closedDuring = !ended;
			bridge.fire('window:close-requested', { label: `panel-${gone}` });
			answer();
			const ids = await adoption;
			await settle();
			// The main page keeps a panel out (the playlist hidden) for a window it was answered
			// and whose close it was not told.
			expect(ids.includes(gone) && !told, `closed at step ${turns}`).toBe(false);
			if (ids.includes(gone) && toldBefore) hiddenAgain.push(turns);
			expect(ids).toContain(kept);
			ops.length = 0;
			await openPanelWindow(gone);
			await openPanelWindow(kept);
			expect(ops.map((m) => [m.op, m.label ?? m.args?.label]), `closed at step ${turns}`).toEqual([
				['webview:create_webview_window', `panel-${gone}`],
				['window:set_focus', `panel-${kept}`]
			]);
			stop();
			if (closedDuring) continue;
			// But in the last turn, when the answer was made and only not yet taken: the shell's
			// events come between tasks, never within that turn.
			expect(hiddenAgain.filter((t) => t !== turns - 1)).toEqual([]);
			return;
		}
		throw new Error('the taking over never ended');
	});

	it('builds one window for a repeated undock click while the first is still being built, and focuses it afterwards', async () => {
		const shell = slowShell();
		const { openPanelWindow } = await import('./panelWindows');
		vi.spyOn(console, 'log').mockImplementation(() => {});
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const first = openPanelWindow('library');
		const second = openPanelWindow('library');
		await settle();
		shell.finish();
		await expect(first).resolves.toBeUndefined();
		await expect(second).resolves.toBeUndefined();
		await openPanelWindow('library');
		expect(shell.ops.map((m) => m.op)).toEqual(['webview:create_webview_window', 'window:set_focus']);
		expect(shell.ops[1].label).toBe('panel-library');
		vi.restoreAllMocks();
	});

	// A window gone without its close being heard (the shell lost it) is forgotten when it can
	// no longer be focused: its close watch stayed, and the close of the window built in its
	// place was told twice (the playlist read again twice, the panel put back twice).
	it.each([
		['taken over at a reload', true],
		['built here', false]
	])('tells the close of a window built in place of a vanished one %s once', async (_how, adopted) => {
		vi.spyOn(console, 'log').mockImplementation(() => {});
		const ipc = shellIpc();
		const ops: string[] = [];
		let vanished = false;
		ipc.postMessage = async (m: ShellMessage) => {
			ops.push(`${m.op} ${m.label ?? m.args?.label ?? ''}`.trim());
			if (m.op === 'window:get_all_windows') return { ok: true, value: ['main', 'panel-library'] };
			if (m.op === 'window:set_focus' && vanished) return { ok: false, error: 'no window with label `panel-library`' };
			return { ok: true, value: m.op === 'webview:create_webview_window' ? { label: m.args?.label } : null };
		};
		const { adoptOpenPanelWindows, onPanelClosed, openPanelWindow } = await import('./panelWindows');
		if (adopted) expect(await adoptOpenPanelWindows()).toEqual(['library']);
		else await openPanelWindow('library');
		vanished = true;
		ops.length = 0;
		await openPanelWindow('library');
		vanished = false;
		expect(ops).toEqual(['window:set_focus panel-library', 'webview:create_webview_window panel-library']);
		const closed: string[] = [];
		const stop = await onPanelClosed((p) => void closed.push(p));
		bridge.fire('window:close-requested', { label: 'panel-library' });
		await settle();
		expect(closed).toEqual(['library']);
		// Forgotten once closed: the next undock builds a window again.
		ops.length = 0;
		await openPanelWindow('library');
		expect(ops).toEqual(['webview:create_webview_window panel-library']);
		stop();
		vi.restoreAllMocks();
	});

	// An undock pressed while the reloaded main page still waited for the shell's list tried to
	// build the window the shell still had, and was refused: the library came back docked beside
	// its window, the playlist stayed hidden here, and the window was no longer kept, so each
	// later press was refused the same way.
	it.each([
		['library', (w: typeof import('./panelWindows')) => w.openPanelWindow('library').then(() => true, () => false)],
		['playlist', async (w: typeof import('./panelWindows')) => {
			const { createPlaylistStore } = await import('$lib/playlist/playlistStore');
			return w.detachPlaylist(createPlaylistStore(), () => {});
		}]
	] as const)('an undock of the %s pressed while the windows are being taken over brings its window to the front', async (id, undock) => {
		vi.spyOn(console, 'log').mockImplementation(() => {});
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const ipc = shellIpc();
		const ops: string[] = [];
		const labels = new Set(['main', 'panel-library', 'panel-playlist']);
		let asked!: () => void;
		let answer!: () => void;
		const wasAsked = new Promise<void>((r) => (asked = r));
		const answered = new Promise<void>((r) => (answer = r));
		const backEnd = ipc.postMessage;
		ipc.postMessage = async (m: ShellMessage) => {
			if (!m.op) return backEnd(m);
			const label = String(m.label ?? m.args?.label ?? '');
			ops.push(`${m.op} ${label}`.trim());
			if (m.op === 'window:get_all_windows') {
				asked();
				await answered;
				return { ok: true, value: [...labels] };
			}
			if (m.op === 'webview:create_webview_window') {
				if (labels.has(label)) return { ok: false, error: `a webview with label \`${label}\` already exists` };
				labels.add(label);
				return { ok: true, value: { label } };
			}
			return { ok: true, value: null };
		};
		const windows = await import('./panelWindows');
		const adoption = windows.adoptOpenPanelWindows();
		await wasAsked;
		const pressed = undock(windows);
		await settle();
		answer();
		expect(await adoption).toEqual(['library', 'playlist']);
		expect(await pressed).toBe(true);
		expect(ops).toEqual(['window:get_all_windows', `window:set_focus panel-${id}`]);
		// Still kept: the next press brings it to the front, and its close is told.
		ops.length = 0;
		await windows.openPanelWindow(id);
		expect(ops).toEqual([`window:set_focus panel-${id}`]);
		expect(await closesToldFor(windows.onPanelClosed, `panel-${id}`)).toEqual([id]);
		vi.restoreAllMocks();
	});
});

describe('an undock pressed before the reloaded main page takes its windows over', () => {
	// The page starts to take the windows over only after its first steps: a press in the
	// moment before was refused by the shell, which still had the window, the panel came back
	// docked (the playlist stayed here beside its window), and nothing heard that window close.
	it.each([
		['library', 'playlist'],
		['playlist', 'library']
	] as const)('of the %s takes its open window over and brings it to the front', async (id, other) => {
		vi.spyOn(console, 'log').mockImplementation(() => {});
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const ipc = shellIpc();
		const ops: string[] = [];
		const labels = new Set(['main', 'panel-library', 'panel-playlist']);
		const backEnd = ipc.postMessage;
		ipc.postMessage = async (m: ShellMessage) => {
			if (!m.op) return backEnd(m);
			const label = String(m.label ?? m.args?.label ?? '');
			ops.push(`${m.op} ${label}`.trim());
			if (m.op === 'window:get_all_windows') return { ok: true, value: [...labels] };
			if (m.op === 'webview:create_webview_window') {
				if (labels.has(label)) return { ok: false, error: `a webview with label \`${label}\` already exists` };
				labels.add(label);
				return { ok: true, value: { label } };
			}
			return { ok: true, value: null };
		};
		const windows = await import('./panelWindows');
		const { createPlaylistStore } = await import('$lib/playlist/playlistStore');
		const detached: boolean[] = [];
		const pressed =
			id === 'playlist'
				? windows.detachPlaylist(createPlaylistStore(), (on) => void detached.push(on))
				: windows.openPanelWindow(id).then(() => true, () => false);
		expect(await pressed).toBe(true);
		if (id === 'playlist') expect(detached).toEqual([true]);
		expect(ops).toEqual([`webview:create_webview_window panel-${id}`, 'window:get_all_windows', `window:set_focus panel-${id}`]);
		// The page's own taking over still answers the other window, the playlist's included.
		expect(await windows.adoptOpenPanelWindows()).toEqual([other]);
		ops.length = 0;
		await windows.openPanelWindow(id);
		expect(ops).toEqual([`window:set_focus panel-${id}`]);
		expect(await closesToldFor(windows.onPanelClosed, `panel-${id}`)).toEqual([id]);
		vi.restoreAllMocks();
	});

	// The page's taking over lists the window the shell has just built for the press, before
	// the press hears it was built: kept twice, its close was told twice (the panel put back
	// twice, the playlist read again twice).
	it('that builds a window the taking over lists as well tells its close once', async () => {
		vi.spyOn(console, 'log').mockImplementation(() => {});
		const ipc = shellIpc();
		const labels = new Set(['main']);
		let built!: () => void;
		let asked!: () => void;
		const buildAsked = new Promise<void>((r) => (asked = r));
		const backEnd = ipc.postMessage;
		ipc.postMessage = async (m: ShellMessage) => {
			if (!m.op) return backEnd(m);
			if (m.op === 'window:get_all_windows') return { ok: true, value: [...labels] };
			if (m.op === 'webview:create_webview_window') {
				const label = String(m.args?.label);
				labels.add(label);
				asked();
				return new Promise((done) => (built = () => done({ ok: true, value: { label } })));
			}
			return { ok: true, value: null };
		};
		const windows = await import('./panelWindows');
		const pressed = windows.openPanelWindow('library');
		await buildAsked;
		expect(await windows.adoptOpenPanelWindows()).toEqual(['library']);
		built();
		await pressed;
		expect(await closesToldFor(windows.onPanelClosed, 'panel-library')).toEqual(['library']);
		vi.restoreAllMocks();
	});

	it('is still refused when the shell has no window of that label', async () => {
		vi.spyOn(console, 'log').mockImplementation(() => {});
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const ipc = shellIpc();
		const backEnd = ipc.postMessage;
		ipc.postMessage = async (m: ShellMessage) => {
			if (!m.op) return backEnd(m);
			if (m.op === 'window:get_all_windows') return { ok: true, value: ['main'] };
			if (m.op === 'webview:create_webview_window') return { ok: false, error: 'the address is outside the application' };
			return { ok: true, value: null };
		};
		const windows = await import('./panelWindows');
		await expect(windows.openPanelWindow('library')).rejects.toMatch('outside the application');
		vi.restoreAllMocks();
	});
});

describe('the playlist going into a window of its own and back', () => {
	/** The shell's window operations, each done at once; the back end's calls go on to the fake. */
	function recordingShell() {
		const ipc = shellIpc();
		const ops: string[] = [];
		const answer = ipc.postMessage;
		ipc.postMessage = async (m: ShellMessage) => {
			if (!m.op) return answer(m);
			ops.push(m.op === 'webview:create_webview_window' ? `create ${String(m.args?.label)}` : m.op);
			return { ok: true, value: m.op === 'webview:create_webview_window' ? { label: m.args?.label } : null };
		};
		return ops;
	}
	/** A disk that refuses saves while `refusal` is set, and the list it holds. */
	function fullDisk() {
		const disk = { refusal: 'No space left on device' as string | null, stored: null as string | null };
		bridge.on('save_playlist_state', ({ data }) => {
			if (disk.refusal) throw disk.refusal;
			disk.stored = String(data);
		});
		bridge.on('load_playlist_state', () => disk.stored);
		return disk;
	}
	async function kit() {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		vi.spyOn(console, 'log').mockImplementation(() => {});
		const ops = recordingShell();
		const disk = fullDisk();
		const windows = await import('./panelWindows');
		const { createPlaylistStore } = await import('$lib/playlist/playlistStore');
		const { toasts, dismissToast } = await import('$lib/shared/toast');
		const { get } = await import('svelte/store');
		const notices = () => get(toasts).map((t) => t.message);
		const closeNotices = () => get(toasts).forEach((t) => dismissToast(t.id));
		const pathsOf = (list: { getState(): { tracks: readonly { path: string }[] } }) => list.getState().tracks.map((t) => t.path);
		return { ops, disk, windows, createPlaylistStore, notices, closeNotices, pathsOf };
	}
	const refused = 'Playlist konnte nicht gespeichert werden: No space left on device';

	afterEach(() => vi.restoreAllMocks());

	// The playlist window reads the saved list: undocked over a refused save it showed the
	// list from before the edits made here, and its first save dropped them for good.
	it('stays docked with its edits, tells why at each click, and undocks once the save goes through', async () => {
		const { ops, disk, windows, createPlaylistStore, notices, closeNotices, pathsOf } = await kit();
		const mainList = createPlaylistStore();
		mainList.addTracks([meta('/m/a.mp3'), meta('/m/b.mp3')]);
		const detached: boolean[] = [];
		const undock = () => windows.detachPlaylist(mainList, (on) => void detached.push(on));

		expect(await undock()).toBe(false);
		expect(notices()).toEqual([refused]);
		// The notice closed as read: the next click that does nothing says why again.
		closeNotices();
		expect(await undock()).toBe(false);
		expect(notices()).toEqual([refused]);
		expect(ops).toEqual([]);
		expect(detached).toEqual([]);

		disk.refusal = null;
		expect(await undock()).toBe(true);
		expect(ops).toEqual(['create panel-playlist']);
		expect(detached).toEqual([true]);
		expect(notices()).toEqual([]);
		const panelList = createPlaylistStore();
		await panelList.loadFromStorage();
		expect(pathsOf(panelList)).toEqual(['/m/a.mp3', '/m/b.mp3']);
		// The window keeps the playlist now: this copy's edits are no longer saved.
		mainList.addTrack(meta('/m/c.mp3'));
		await mainList.saveToStorage();
		expect(JSON.parse(disk.stored!).tracks).toHaveLength(2);
	});

	// The main window reads the saved list when the playlist comes back: a window closed over
	// a refused save took the edits made in it along.
	it.each([
		['dock', async (w: typeof import('./panelWindows'), list: PlaylistStore) => w.redockThisWindow('playlist', list), ['playlist']],
		['close', async (w: typeof import('./panelWindows'), list: PlaylistStore) => w.closeThisWindow(list), []]
	] as const)('a detached playlist whose save is refused stays open at %s, with its edits', async (_name, press, redocks) => {
		const { ops, disk, windows, createPlaylistStore, notices, closeNotices } = await kit();
		const { onPanelRedock } = windows;
		const asked: string[] = [];
		const stop = await onPanelRedock((p) => void asked.push(p));
		const panelList = createPlaylistStore();
		panelList.addTracks([meta('/m/a.mp3'), meta('/m/b.mp3')]);

		await press(windows, panelList);
		closeNotices();
		await press(windows, panelList);
		expect(notices()).toEqual([refused]);
		expect(ops).toEqual([]);
		expect(asked).toEqual([]);

		disk.refusal = null;
		await press(windows, panelList);
		expect(ops).toEqual(['window:close']);
		expect(asked).toEqual(redocks);
		expect(JSON.parse(disk.stored!).tracks.map((t: { path: string }) => t.path)).toEqual(['/m/a.mp3', '/m/b.mp3']);
		stop();
	});

	// The main window's hidden copy, shown beside the window that keeps the playlist, took
	// reorders and sorts that no one saved and docking back undid.
	it('"Playlist einblenden" brings the playlist window to the front, and docks the playlist back once it is gone', async () => {
		const { ops, disk, windows, createPlaylistStore } = await kit();
		disk.refusal = null;
		const mainList = createPlaylistStore();
		mainList.addTrack(meta('/m/a.mp3'));
		expect(await windows.detachPlaylist(mainList, () => {})).toBe(true);
		let reattached = 0;
		const reattach = async () => void reattached++;

		await windows.showDetachedPlaylist(reattach);
		expect(ops).toEqual(['create panel-playlist', 'window:set_focus']);
		expect(reattached).toBe(0);

		bridge.fire('window:close-requested', { label: 'panel-playlist' });
		await settle();
		await windows.showDetachedPlaylist(reattach);
		expect(ops).toEqual(['create panel-playlist', 'window:set_focus']);
		expect(reattached).toBe(1);
	});
});

describe("a panel window's title", () => {
	// The window is built with its title in the language of the moment; a switch made later,
	// in the main window or the settings' own window, left it in the old one.
	it('follows a language switch made in another window, until stopped', async () => {
		const heard: ((e: { key: string | null }) => void)[] = [];
		vi.stubGlobal('addEventListener', (type: string, fn: (e: { key: string | null }) => void) => type === 'storage' && heard.push(fn));
		vi.stubGlobal('removeEventListener', () => {});
		vi.stubGlobal('document', { documentElement: bridge.root });
		bridge.storage.set('v8_language', 'de');
		const { followPanelTitle } = await import('./panelWindows');
		const otherWindowChooses = (language: string) => {
			bridge.storage.set('v8_language', language);
			for (const fn of heard) fn({ key: 'v8_language' });
		};
		const page = { title: 'Mavelin' };
		const stop = followPanelTitle('forYou', page);
		expect(page.title).toBe('Mavelin — Für Dich');
		otherWindowChooses('en');
		expect(page.title).toBe('Mavelin — For you');
		stop();
		otherWindowChooses('de');
		expect(page.title).toBe('Mavelin — For you');
	});
});
