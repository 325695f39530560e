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

	it('follows another window changing the entry', () => {
		bridge.storage.set('mavelin_queue', JSON.stringify([t('/other')]));
		for (const l of listeners) l({ key: 'v8_language' });
		expect(get(m.queueLength)).toBe(0);
		for (const l of listeners) l({ key: 'mavelin_queue' });
		expect(get(m.queueTracks).map((x) => x.path)).toEqual(['/other']);
	});
});
