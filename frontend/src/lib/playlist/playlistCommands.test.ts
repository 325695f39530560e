// The playlist commands against a stubbed bridge: the M3U text, import counting, the
// rating that comes back when the back end refuses it, clearing and the search links.
import { describe, expect, it, vi } from 'vitest';
import { answerPlaylistReads, ratingsStoredAfterBusy, useFakeBridge, settle } from '$lib/shared/testing/fakeBridge';
import { meta } from '$lib/shared/testing/tracks';

// The native dialogs answer from here.
const dialogAnswer = vi.hoisted(() => ({ next: null as string | string[] | null, asked: [] as unknown[] }));
vi.mock('../shared/window', () => ({
	dialog: {
		open: async (options: unknown) => (dialogAnswer.asked.push(options), dialogAnswer.next),
		save: async () => dialogAnswer.next
	},
	opener: { openUrl: async () => {} }
}));

const bridge = useFakeBridge({ setUp: answerPlaylistReads });

async function load() {
	const cmds = await import('./playlistCommands');
	const { playlistStore } = await import('./playlistStore');
	const { toasts } = await import('../shared/toast');
	const { get } = await import('svelte/store');
	const answerPick = (paths: string | string[] | null) => void (dialogAnswer.next = paths);
	return { ...cmds, playlistStore, messages: () => get(toasts).map((t) => t.message), answerPick };
}

describe('adding files', () => {
	// Opus, WMA, APE… play when dropped and when a folder is added; the dialog hid them.
	it('the dialog shows every kind of audio file the player takes', async () => {
		const { playlistCommands, answerPick } = await load();
		const { AUDIO_EXTENSIONS } = await import('../shared/audioFiles');
		answerPick(null);
		dialogAnswer.asked = [];
		await playlistCommands.addFiles();
		const [options] = dialogAnswer.asked as { filters: { extensions: string[] }[] }[];
		expect(options.filters[0].extensions).toEqual([...AUDIO_EXTENSIONS]);
		expect(AUDIO_EXTENSIONS).toEqual(expect.arrayContaining(['opus', 'wma', 'ape', 'wv']));
	});

	it('counts the files the playlist took, not those it holds already or could not read', async () => {
		const { playlistCommands, playlistStore, messages, answerPick } = await load();
		playlistStore.addTracks([meta('/m/held.mp3')]);
		bridge.on('get_metadata', ({ path }) => {
			if (path === '/m/bad.mp3') throw 'unreadable';
			return meta(String(path));
		});
		answerPick(['/m/held.mp3', '/m/new.mp3', '/m/bad.mp3', '/m/new.mp3']);
		await playlistCommands.addFiles();
		expect(playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/m/held.mp3', '/m/new.mp3']);
		expect(messages()).toContain('1 Datei hinzugefügt.');
	});
});

describe('M3U export', () => {
	it('writes the header, rounded seconds or -1, trimmed labels, CR LF and no final break', async () => {
		const { buildM3u } = await load();
		const { text, count } = buildM3u([
			{ path: '/m/a.mp3', artist: 'AC/DC', title: 'T.N.T.', duration: 214.6 },
			{ path: '/m/noname.flac', artist: null, title: null, duration: null }
		]);
		expect(text).toBe('#EXTM3U\r\n#EXTINF:215,AC/DC - T.N.T.\r\n/m/a.mp3\r\n#EXTINF:-1,- noname.flac\r\n/m/noname.flac');
		expect(count).toBe(2);
	});

	it('keeps a line break in a tag from starting an entry and leaves out a path holding one', async () => {
		const { buildM3u } = await load();
		const { text, count } = buildM3u([
			{ path: '/m/a.mp3', artist: 'X', title: 'evil\r\n/etc/passwd', duration: 1 },
			{ path: '/m/b\n.mp3', artist: 'Y', title: 'y', duration: 1 }
		]);
		expect(text.split('\r\n')).toEqual(['#EXTM3U', '#EXTINF:1,X - evil /etc/passwd', '/m/a.mp3']);
		expect(count).toBe(1);
	});

	it('sends a .pls path to save_playlist_pls with the shown tracks', async () => {
		const { playlistCommands, answerPick } = await load();
		bridge.on('save_playlist_pls', () => null);
		answerPick('/out/list.PLS');
		await playlistCommands.exportPlaylist([meta('/m/a.mp3')]);
		expect(bridge.callsOf('save_playlist_pls')[0]).toMatchObject({ path: '/out/list.PLS', tracks: [{ path: '/m/a.mp3' }] });
	});

	it('writes a PLS file without the track whose path holds a line break, as the M3U export does', async () => {
		const { playlistCommands, answerPick, messages } = await load();
		// The back end refuses a whole PLS file over such a path.
		bridge.on('save_playlist_pls', ({ tracks }) => {
			if ((tracks as { path: string }[]).some((t) => /[\r\n]/.test(t.path))) throw 'Failed to write file entry: line break in path';
			return null;
		});
		answerPick('/out/list.pls');
		await playlistCommands.exportPlaylist([meta('/m/a.mp3'), meta('/m/b\n.mp3'), meta('/m/c.mp3')]);
		expect(bridge.callsOf('save_playlist_pls')[0]).toMatchObject({ tracks: [{ path: '/m/a.mp3' }, { path: '/m/c.mp3' }] });
		expect(messages()).toContain('2 Tracks exportiert.');
	});
});

describe('commands', () => {
	it('imports what reads and counts the entries the playlist took, each file once', async () => {
		const { playlistCommands, playlistStore, messages, answerPick } = await load();
		playlistStore.addTracks([meta('/m/held.mp3')]);
		bridge.on('parse_playlist_file', () => ['/m/a.mp3', '/m/bad.mp3', '/m/a.mp3', '/m/held.mp3', '/m/b.mp3']);
		bridge.on('get_metadata', ({ path }) => {
			if (path === '/m/bad.mp3') throw 'unreadable';
			return meta(String(path));
		});
		answerPick('/lists/five.m3u');
		await playlistCommands.importPlaylist();
		expect(playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/m/held.mp3', '/m/a.mp3', '/m/b.mp3']);
		expect(messages()).toContain('2 Tracks importiert.');
	});

	// A file picked again, or a list imported twice: nothing new, and no success of 0 tracks.
	it('says the playlist holds them all when an import or a pick of files adds nothing new', async () => {
		const { playlistCommands, playlistStore, answerPick } = await load();
		const { toasts } = await import('../shared/toast');
		const { get } = await import('svelte/store');
		const shown = () => get(toasts).map((t) => [t.kind, t.message]);
		playlistStore.addTracks([meta('/m/a.mp3'), meta('/m/b.mp3')]);
		bridge.on('parse_playlist_file', () => ['/m/a.mp3', '/m/b.mp3']);
		bridge.on('get_metadata', ({ path }) => meta(String(path)));
		answerPick('/lists/again.m3u');
		await playlistCommands.importPlaylist();
		expect(shown()).toEqual([['info', 'Alle Titel sind schon in der Playlist.']]);
		for (const t of get(toasts)) (await import('../shared/toast')).dismissToast(t.id);
		answerPick(['/m/b.mp3']);
		await playlistCommands.addFiles();
		expect(shown()).toEqual([['info', 'Alle Titel sind schon in der Playlist.']]);
		expect(playlistStore.getState().tracks).toHaveLength(2);
	});

	it('restores the old stars when the rating fails, keeps the new ones when it works', async () => {
		const { playlistCommands, playlistStore } = await load();
		playlistStore.addTracks([{ ...meta('/m/a.mp3'), stats: { rating: 2 } as never }]);
		bridge.on('set_track_rating', () => {
			throw 'database locked';
		});
		await playlistCommands.rate(playlistStore.getState().tracks[0], 5);
		expect(playlistStore.getState().tracks[0].stats?.rating).toBe(2);
		bridge.on('set_track_rating', () => null);
		await playlistCommands.rate(playlistStore.getState().tracks[0], 4);
		expect(playlistStore.getState().tracks[0].stats?.rating).toBe(4);
	});

	// Stars that spring back without a word read as a misclick: the user clicks again and
	// again on a full disk, never learning why the rating does not stay.
	it('tells the user why a rating the store refused did not stay', async () => {
		const { playlistCommands, playlistStore, messages } = await load();
		playlistStore.addTracks([{ ...meta('/m/a.mp3'), stats: { rating: 2 } as never }]);
		bridge.on('set_track_rating', () => {
			throw 'Failed to set rating: database or disk is full';
		});
		await playlistCommands.rate(playlistStore.getState().tracks[0], 5);
		expect(playlistStore.getState().tracks[0].stats?.rating).toBe(2);
		expect(messages()).toEqual(['Bewertung konnte nicht gespeichert werden: Failed to set rating: database or disk is full']);
	});

	// Two quick clicks on a full disk: the first refusal must not pull the stars from under the
	// second click still on its way, and the last one goes back to what the store holds.
	it('two ratings refused in quick succession go back to the stored stars, told once', async () => {
		const { playlistCommands, playlistStore, messages } = await load();
		playlistStore.addTracks([{ ...meta('/m/a.mp3'), stats: { rating: 2 } as never }]);
		const held: ((fail: string) => void)[] = [];
		bridge.on('set_track_rating', () => new Promise((_r, no) => held.push(no)));
		const shown = () => playlistStore.getState().tracks[0].stats?.rating;
		const first = playlistCommands.rate(playlistStore.getState().tracks[0], 3);
		const second = playlistCommands.rate(playlistStore.getState().tracks[0], 5);
		await settle();
		held.shift()!('Failed to set rating: database or disk is full');
		await first;
		await settle();
		expect(shown()).toBe(5);
		held.shift()!('Failed to set rating: database or disk is full');
		await second;
		expect(shown()).toBe(2);
		expect(messages()).toEqual(['Bewertung konnte nicht gespeichert werden: Failed to set rating: database or disk is full']);
	});

	// A store held by another connection's write refuses for the moment only: the stars went
	// back and the rating was lost, however soon the store was free again.
	it('keeps a rating the busy store refused and stores it, before a later click, once the store takes it', async () => {
		vi.useFakeTimers();
		try {
			const { playlistCommands, playlistStore } = await load();
			playlistStore.addTracks([{ ...meta('/m/a.mp3'), stats: { rating: 2 } as never }]);
			const stored = ratingsStoredAfterBusy(bridge, 2);
			const first = playlistCommands.rate(playlistStore.getState().tracks[0], 5);
			const second = playlistCommands.rate(playlistStore.getState().tracks[0], 3);
			await vi.advanceTimersByTimeAsync(250 + 500);
			await Promise.all([first, second]);
			expect(stored).toEqual([5, 3]);
			expect(playlistStore.getState().tracks[0].stats?.rating).toBe(3);
		} finally {
			vi.useRealTimers();
		}
	});

	// The store rates every row of the recording's audio hash: the second copy in the list
	// kept its old stars until the list was read again.
	it('shows the rating on every copy the store rated with it, and on no other track', async () => {
		const { playlistCommands, playlistStore } = await load();
		const stats = (rating: number) => ({ rating }) as never;
		playlistStore.addTracks([
			{ ...meta('/m/a.flac'), stats: stats(1) },
			{ ...meta('/backup/a.flac'), stats: stats(1) },
			{ ...meta('/m/b.flac'), stats: stats(3) }
		]);
		const stored: Record<string, number> = { '/m/a.flac': 1, '/backup/a.flac': 1, '/m/b.flac': 3 };
		bridge.on('set_track_rating', ({ path, rating }) => {
			if (path === '/m/a.flac' || path === '/backup/a.flac') stored['/m/a.flac'] = stored['/backup/a.flac'] = Number(rating);
			return null;
		});
		bridge.on('get_track_stats_batch', ({ paths }) =>
			Object.fromEntries((paths as string[]).map((p) => [p, [0, stored[p] ?? 0, 0, 0, 0, 0, 0, 0]]))
		);
		await playlistCommands.rate(playlistStore.getState().tracks[0], 5);
		expect(playlistStore.getState().tracks.map((t) => t.stats?.rating)).toEqual([5, 5, 3]);
	});

	it('clears with the count, and says so when already empty', async () => {
		const { playlistCommands, playlistStore, messages } = await load();
		expect(playlistCommands.clear()).toBe(false);
		playlistStore.addTracks([meta('/a'), meta('/b')]);
		expect(playlistCommands.clear()).toBe(true);
		await settle();
		expect(messages()).toEqual(['Playlist ist bereits leer.', '2 Tracks entfernt.']);
	});

	it('adds a folder in album order: disc, then track, then file name', async () => {
		const { playlistCommands, playlistStore, messages } = await load();
		// The scan answers in path order, where disc 2's first file sorts first.
		bridge.on('scan_folder', () => [
			meta('/m/a/01 Intro.flac', { album: 'Live', disc_number: 2, track_number: 1 }),
			meta('/m/a/02 Encore.flac', { album: 'Live', disc_number: 1, track_number: 2 }),
			meta('/m/a/10 Opening.flac', { album: 'Live', disc_number: 1, track_number: 1 }),
			meta('/m/a/b.flac', { album: 'Live', disc_number: 1, track_number: 3 }),
			meta('/m/a/a.flac', { album: 'Live', disc_number: 1, track_number: 3 })
		]);
		await playlistCommands.addFolder('/m/a');
		expect(playlistStore.getState().tracks.map((t) => t.path)).toEqual([
			'/m/a/10 Opening.flac',
			'/m/a/02 Encore.flac',
			'/m/a/a.flac',
			'/m/a/b.flac',
			'/m/a/01 Intro.flac'
		]);
		expect(messages()).toEqual(['5 Titel gefunden.']);
	});

	it.each([
		// [selected, current, order after, current after (path), next (path)]
		[[4, 5], 1, ['0', '1', '4', '5', '2', '3'], '1', '4'],
		[[0, 3], -1, ['0', '3', '1', '2', '4', '5'], null, '0'],
		// The playing track among them stays where it plays, the others follow it: at the top
		// with no track marked, it came again as the first of them when it ended.
		[[2, 4], 2, ['0', '1', '2', '4', '3', '5'], '2', '4'],
		[[1, 3, 5], 3, ['0', '2', '3', '1', '5', '4'], '3', '1']
	])('"Als Nächstes" on %j with track %i current', async (selected, current, order, currentAfter, next) => {
		const { playlistCommands, playlistStore } = await load();
		playlistStore.addTracks([0, 1, 2, 3, 4, 5].map((i) => meta(`/m/${i}`)));
		if (current >= 0) playlistStore.setCurrentIndex(current);
		playlistCommands.playNext(selected);
		const s = playlistStore.getState();
		expect(s.tracks.map((t) => t.path.slice(3))).toEqual(order);
		expect(s.tracks[s.currentIndex]?.path.slice(3) ?? null).toBe(currentAfter);
		expect(s.tracks[playlistStore.getNextIndex()].path.slice(3)).toBe(next);
	});

	it('builds the search links with the encoded query', async () => {
		const { playlistCommands } = await load();
		const t = meta('/x', { artist: 'Sigur Rós', title: 'Hoppípolla' });
		expect(playlistCommands.searchUrl('youtube', t)).toBe('https://www.youtube.com/results?search_query=Sigur%20R%C3%B3s%20Hopp%C3%ADpolla');
		expect(playlistCommands.searchUrl('spotify', { artist: null, title: 'a/b' } as never)).toBe('https://open.spotify.com/search/a%2Fb');
	});
});

describe('similarity station and generated playlist', () => {
	async function station(answer: boolean, neighbours: string[]) {
		const { createPlaylistCommands, playlistStore, messages } = await load();
		const { confirmRequest, resolveConfirm } = await import('$lib/shared/confirm');
		const asked: string[] = [];
		const stop = confirmRequest.subscribe((q) => {
			if (!q) return;
			asked.push(`${q.title}|${q.confirmLabel}|${q.message}`);
			queueMicrotask(() => resolveConfirm(answer));
		});
		bridge.on('find_nearest_neighbors', () => neighbours.map((path) => ({ path })));
		bridge.on('rebuild_vector_index', () => null);
		bridge.on('get_metadata', ({ path }) => meta(String(path)));
		const playAt = vi.fn(async () => {});
		const cmds = createPlaylistCommands({ transport: { playAt } as never });
		playlistStore.addTracks([meta('/m/old.mp3'), meta('/m/seed.mp3', { title: 'Seed' })]);
		await cmds.similarityRadio(playlistStore.getState().tracks[1]);
		stop();
		return { playlistStore, messages, asked, playAt };
	}

	it('asks first and leaves everything as it was when declined', async () => {
		const s = await station(false, ['/m/n1.mp3']);
		expect(s.asked).toEqual(['Ähnlichkeits-Radio|Station starten|Aktuelle Playlist durch eine Ähnlichkeits-Station rund um „Seed" ersetzen?']);
		expect(s.playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/m/old.mp3', '/m/seed.mp3']);
		expect(bridge.callsOf('find_nearest_neighbors')).toHaveLength(0);
	});

	it('keeps the playlist when the seed stands alone, even after the index rebuild', async () => {
		const s = await station(true, []);
		expect(bridge.callsOf('rebuild_vector_index')).toHaveLength(1);
		expect(s.playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/m/old.mp3', '/m/seed.mp3']);
		expect(s.messages().at(-1)).toBe('Keine ähnlichen Titel gefunden — ist die Bibliothek analysiert? (Statistik → Analyse)');
		expect(s.playAt).not.toHaveBeenCalled();
	});

	it('replaces the playlist by the seed and its neighbours and plays the seed', async () => {
		const s = await station(true, ['/m/n1.mp3', '/m/seed.mp3', '/m/n2.mp3']);
		expect(s.playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/m/seed.mp3', '/m/n1.mp3', '/m/n2.mp3']);
		expect(s.playAt).toHaveBeenCalledWith(0);
		expect(s.messages()).toEqual(['Ähnlichkeits-Station wird gebaut …', 'Station mit 3 Titeln gestartet.']);
	});

	it('builds the station started last when an earlier one answers after it', async () => {
		const { createPlaylistCommands, playlistStore, messages } = await load();
		const { confirmRequest, resolveConfirm } = await import('$lib/shared/confirm');
		const stop = confirmRequest.subscribe((q) => q && queueMicrotask(() => resolveConfirm(true)));
		let first: (v: unknown) => void = () => {};
		bridge.on('find_nearest_neighbors', ({ path }) => (path === '/m/a.mp3' ? new Promise((r) => (first = r)) : [{ path: '/m/b1.mp3' }]));
		bridge.on('get_metadata', ({ path }) => meta(String(path)));
		const playAt = vi.fn(async () => {});
		const cmds = createPlaylistCommands({ transport: { playAt } as never });
		playlistStore.addTracks([meta('/m/a.mp3'), meta('/m/b.mp3')]);
		const [a, b] = playlistStore.getState().tracks;
		const slow = cmds.similarityRadio(a);
		await settle();
		await cmds.similarityRadio(b);
		first([{ path: '/m/a1.mp3' }]);
		await slow;
		stop();
		expect(playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/m/b.mp3', '/m/b1.mp3']);
		expect(playAt).toHaveBeenCalledTimes(1);
		expect(messages().filter((m) => m.startsWith('Station'))).toEqual(['Station mit 2 Titeln gestartet.']);
	});

	it('generates one smart playlist at a time and plays its first track', async () => {
		const { createPlaylistCommands, playlistStore } = await load();
		const { get } = await import('svelte/store');
		let release: () => void = () => {};
		bridge.on('generate_smart_playlist', () => new Promise((r) => (release = () => r({ tracks: [{ path: '/m/g1.mp3' }, { path: '/m/g2.mp3' }] }))));
		const playAt = vi.fn(async () => {});
		const cmds = createPlaylistCommands({ transport: { playAt } as never });
		playlistStore.addTracks([meta('/m/old.mp3')]);
		const first = cmds.smartPlaylist();
		await settle();
		expect(get(cmds.smartBusy)).toBe(true);
		await cmds.smartPlaylist();
		release();
		await first;
		expect(bridge.callsOf('generate_smart_playlist')).toEqual([{ size: 25 }]);
		expect(get(cmds.smartBusy)).toBe(false);
		expect(playAt).toHaveBeenCalledWith(1);

		// Asked again with every recommendation already held: it says so and the song stays.
		playAt.mockClear();
		bridge.on('generate_smart_playlist', () => ({ tracks: [{ path: '/m/g2.mp3' }, { path: '/m/old.mp3' }] }));
		const { toasts } = await import('../shared/toast');
		await cmds.smartPlaylist();
		expect(playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/m/old.mp3', '/m/g1.mp3', '/m/g2.mp3']);
		expect(playAt).not.toHaveBeenCalled();
		expect(get(toasts).at(-1)?.message).toBe('Alle empfohlenen Titel sind schon in der Playlist.');
		// One new among them: it is added and played.
		bridge.on('generate_smart_playlist', () => ({ tracks: [{ path: '/m/old.mp3' }, { path: '/m/g3.mp3' }] }));
		await cmds.smartPlaylist();
		expect(playAt).toHaveBeenCalledWith(3);
	});

	// The similar tracks' "▶", on the desktop and the phone alike: a new track is appended
	// and played, one held already plays where it stands instead of a second copy.
	it.each([
		['a new track', '/m/new.mp3', ['/m/a.mp3', '/m/b.mp3', '/m/new.mp3'], 2],
		['a held track', '/m/b.mp3', ['/m/a.mp3', '/m/b.mp3'], 1]
	])('append and play: %s', async (_case, path, paths, at) => {
		const { createPlaylistCommands, playlistStore } = await load();
		const playAt = vi.fn(async () => {});
		const cmds = createPlaylistCommands({ transport: { playAt } as never });
		playlistStore.addTracks([meta('/m/a.mp3'), meta('/m/b.mp3')]);
		await cmds.appendAndPlay([meta(path)]);
		expect(playlistStore.getState().tracks.map((t) => t.path)).toEqual(paths);
		expect(playAt.mock.calls).toEqual([[at]]);
	});

	// A history with nothing to rank (or everything ranked hidden) and a predictor that fails
	// both left the button doing nothing at all.
	it.each([
		['an empty mix', () => ({ tracks: [] }), 'Noch nichts zu empfehlen: Eine Smart-Playlist braucht gespielte oder analysierte Titel.'],
		[
			'a failure',
			() => {
				throw 'Failed to get tracks: database disk image is malformed';
			},
			'Smart-Playlist fehlgeschlagen: Failed to get tracks: database disk image is malformed'
		]
	])('says so after %s and leaves the playlist and the song as they are', async (_case, answer, message) => {
		const { createPlaylistCommands, playlistStore, messages } = await load();
		bridge.on('generate_smart_playlist', answer);
		const playAt = vi.fn(async () => {});
		const cmds = createPlaylistCommands({ transport: { playAt } as never });
		playlistStore.addTracks([meta('/m/old.mp3')]);
		await cmds.smartPlaylist();
		expect(messages().at(-1)).toBe(message);
		expect(playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/m/old.mp3']);
		expect(playAt).not.toHaveBeenCalled();
	});
});

describe('undo of a cleared or replaced playlist', () => {
	async function undoToast() {
		const { get } = await import('svelte/store');
		const { toasts, runToastAction } = await import('../shared/toast');
		const last = get(toasts).at(-1);
		return { last, undo: () => runToastAction(last!) };
	}

	it('gives the cleared tracks back with their current mark, shuffle and repeat', async () => {
		const { playlistCommands, playlistStore } = await load();
		playlistStore.addTracks([meta('/m/1.mp3'), meta('/m/2.mp3'), meta('/m/3.mp3')]);
		playlistStore.setCurrentIndex(1);
		playlistStore.cycleRepeat();
		const before = playlistStore.getState();
		expect(playlistCommands.clear()).toBe(true);
		expect(playlistStore.getState().tracks).toEqual([]);

		const { last, undo } = await undoToast();
		expect([last?.message, last?.action?.label]).toEqual(['3 Tracks entfernt.', 'Rückgängig']);
		await undo();
		const after = playlistStore.getState();
		expect(after.tracks.map((t) => t.path)).toEqual(['/m/1.mp3', '/m/2.mp3', '/m/3.mp3']);
		expect([after.currentIndex, after.repeat, after.shuffle]).toEqual([before.currentIndex, before.repeat, before.shuffle]);
		// The paths are members again: adding one of them once more changes nothing.
		playlistStore.addTracks([meta('/m/2.mp3')]);
		expect(playlistStore.getState().tracks).toHaveLength(3);
	});

	// Cleared, then a track started from the library: the undo marked the track of before,
	// and Next went on from it while another one played.
	it.each([
		['a track of the old list', '/m/3.mp3', 2],
		['a track the old list lacks', '/m/new.mp3', -1]
	])('marks the track started since the clear, not the old current one: %s', async (_what, started, mark) => {
		const { playlistCommands, playlistStore } = await load();
		playlistStore.addTracks([meta('/m/1.mp3'), meta('/m/2.mp3'), meta('/m/3.mp3')]);
		playlistStore.setCurrentIndex(0);
		playlistCommands.clear();
		const { undo } = await undoToast();
		playlistStore.addTrack(meta(started));
		playlistStore.setCurrentIndex(0);
		await undo();
		const after = playlistStore.getState();
		expect(after.tracks.map((t) => t.path)).toEqual(['/m/1.mp3', '/m/2.mp3', '/m/3.mp3']);
		expect(after.currentIndex).toBe(mark);
	});

	it('gives back what the rule playlist replaced, and offers nothing when the playlist was empty', async () => {
		const { playlistStore } = await load();
		const { SmartPlaylistEditorState } = await import('./smartPlaylistEditor.svelte');
		const { get } = await import('svelte/store');
		const { toasts } = await import('../shared/toast');
		const ed = new SmartPlaylistEditorState();
		ed.preview = [{ path: '/m/r1.mp3', title: 'R1', artist: null, album: null, duration: 1 } as never];

		ed.toPlaylist();
		expect(get(toasts).filter((t) => t.action)).toEqual([]);

		playlistStore.clear();
		playlistStore.addTracks([meta('/m/mine.mp3'), meta('/m/own.mp3')]);
		playlistStore.setCurrentIndex(0);
		ed.toPlaylist();
		expect(playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/m/r1.mp3']);
		const { last, undo } = await undoToast();
		expect([last?.message, last?.action?.label]).toEqual(['1 Track in die Playlist übernommen.', 'Rückgängig']);
		await undo();
		expect(playlistStore.getState().tracks.map((t) => t.path)).toEqual(['/m/mine.mp3', '/m/own.mp3']);
		expect(playlistStore.getState().currentIndex).toBe(0);
	});
});
