import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { answerPlaylistReads, installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import { meta } from '$lib/shared/testing/tracks';
import type { PlayerStore } from '$lib/player/playerStore';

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

describe('detached playlist window', () => {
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
