// Playlist store costs beside their references (run: npm run bench). Budgets: adding 50k
// new tracks at most 3x putting their NFC paths into a Set; serialising 50k tracks at most
// 1.5x JSON.stringify of the same records; hydrating 20k tracks at most 1.2x the 40 bare
// statistics calls it makes; relinking 10k moved files of a 20k list at most 5x one pass of
// the list's keys through a Map of the moves; removing every other track of a freshly filled
// 40k list at most 3x filling it and filtering its list through a Set of the indices; the
// user's tags of 5k tracks of a 20k list at most 3x one pass of the list's keys through a
// Map of the tags.
import { bench, describe } from 'vitest';
import { serialisePlaylist, createPlaylistStore, type PlaylistState } from './playlistStore';
import type { Track } from '../shared/track';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const g = globalThis as any;

function track(i: number): Track {
	return {
		path: `/music/Artist ${i % 500}/Album ${i % 37}/${String(i).padStart(5, '0')} Titel Nummer ${i}.flac`,
		title: `Titel Nummer ${i}`,
		artist: `Artist ${i % 500}`,
		album: `Album ${i % 37}`,
		duration: 180 + (i % 120),
		bitrate: 900,
		sample_rate: 44100,
		channels: 2,
		replaygain: null,
		year: 1990 + (i % 30),
		genre: 'Rock',
		track_number: i % 12,
		track_total: 12,
		disc_number: 1,
		disc_total: 1,
		album_artist: null,
		composer: null,
		comment: null,
		file_size: 30_000_000 + i,
		stats: { play_count: 0, rating: 0, total_play_time: 0, skip_count: 0, complete_count: 0, seek_forward_count: 0, seek_backward_count: 0 }
	};
}

// Long runs: the machine is shared, and short ones swing with its load.
const opts = { time: 3000, warmupTime: 500 };

const N_ADD = 50_000;
const tracks50k = Array.from({ length: N_ADD }, (_, i) => track(i));

describe('addTracks of 50k new tracks', () => {
	bench('reference: NFC paths into a Set', () => {
		const s = new Set<string>();
		for (const t of tracks50k) s.add(t.path.normalize('NFC'));
	}, opts);
	bench('addTracks', () => {
		const store = createPlaylistStore();
		store.setPersistence(false);
		store.addTracks(tracks50k);
	}, opts);
});

const state50k: PlaylistState = { tracks: tracks50k, currentIndex: 3, shuffle: false, repeat: 'none', sortMode: 'none', playOrder: [] };
const records50k = JSON.parse(serialisePlaylist(state50k)).tracks;

describe('serialising 50k tracks', () => {
	bench('reference: JSON.stringify of the stored records', () => {
		JSON.stringify({ version: 4, tracks: records50k, currentIndex: 3, shuffle: false, repeat: 'none', sortMode: 'none' });
	}, opts);
	bench('serialisePlaylist', () => {
		serialisePlaylist(state50k);
	}, opts);
});

// A moved music folder relinked: every other track of the list gets a new path.
const N_LIST = 20_000;
const tracksToMove = Array.from({ length: N_LIST }, (_, i) => track(i));
const moves = tracksToMove.filter((_, i) => i % 2 === 0).map((t) => ({ from: t.path, to: t.path.replace('/music/', '/moved/') }));

describe('relinking 10k moved files in a 20k list', () => {
	// There and back again, so that every round moves the files.
	const back = moves.map((m) => ({ from: m.to, to: m.from }));
	bench('reference: the keys of the list through a Map of the moves, twice', () => {
		let list = tracksToMove;
		for (const round of [moves, back]) {
			const byKey = new Map(round.map((m) => [m.from.normalize('NFC'), m.to]));
			list = list.map((t) => {
				const to = byKey.get(t.path.normalize('NFC'));
				return to === undefined ? t : { ...t, path: to };
			});
		}
	}, opts);
	const store = createPlaylistStore();
	store.setPersistence(false);
	store.addTracks(tracksToMove);
	bench('renamePaths', () => {
		store.renamePaths(moves);
		store.renamePaths(back);
	}, opts);
});

describe('the user\'s tags of 5k tracks in a 20k list', () => {
	// Two rounds of other tags, so that every round changes the tracks.
	const rounds = [['rock'], ['ruhig']].map((tags) => tracksToMove.filter((_, i) => i % 4 === 0).map((t) => ({ path: t.path, tags })));
	bench('reference: the keys of the list through a Map of the tags, twice', () => {
		let list = tracksToMove;
		for (const round of rounds) {
			const byKey = new Map(round.map((e) => [e.path.normalize('NFC'), e.tags]));
			list = list.map((t) => {
				const tags = byKey.get(t.path.normalize('NFC'));
				return tags === undefined ? t : { ...t, tags: [...tags] };
			});
		}
	}, opts);
	const store = createPlaylistStore();
	store.setPersistence(false);
	store.addTracks(tracksToMove);
	bench('updateTracksUserTags', () => {
		for (const round of rounds) store.updateTracksUserTags(round);
	}, opts);
});

// A selection of thousands taken out at once (Delete, "Endgültig löschen"). Both fill a new
// store first, which removing has to start from.
const N_REMOVE = 40_000;
const tracks40k = Array.from({ length: N_REMOVE }, (_, i) => track(i));
const everyOther = tracks40k.map((_, i) => i).filter((i) => i % 2 === 1);
const filled = () => {
	const store = createPlaylistStore();
	store.setPersistence(false);
	store.addTracks(tracks40k);
	return store;
};

describe('removing 20k scattered tracks of a 40k list', () => {
	bench('reference: a filled store, its list through a Set of the indices', () => {
		const store = filled();
		const gone = new Set(everyOther);
		store.getState().tracks.filter((_, i) => !gone.has(i));
	}, opts);
	bench('removeTracks', () => {
		filled().removeTracks(everyOther);
	}, opts);
});

// The desktop window's road with replies as JSON text, as the shell sends them.
const N_HYDRATE = 20_000;
const tracks20k = Array.from({ length: N_HYDRATE }, (_, i) => ({ ...track(i), stats: undefined }));
const replies = new Map<string, string>();
for (let i = 0; i < N_HYDRATE; i += 500) {
	const value: Record<string, number[]> = {};
	for (const t of tracks20k.slice(i, i + 500)) value[t.path] = [3, 4, 600, 1, 2, 0, 0];
	replies.set(tracks20k[i].path, JSON.stringify({ ok: true, value }));
}
g.webkit = {
	messageHandlers: {
		ipc: {
			postMessage: async (m: { cmd: string; args: { paths: string[] } }) =>
				m.cmd === 'get_track_stats_batch' ? replies.get(m.args.paths[0]) : '{"ok":true,"value":{}}'
		}
	}
};
const { invoke } = await import('../shared/ipc');

describe('hydrating 20k tracks', () => {
	bench('reference: 40 bare get_track_stats_batch calls', async () => {
		const paths = tracks20k.map((t) => t.path);
		for (let i = 0; i < paths.length; i += 500) await invoke('get_track_stats_batch', { paths: paths.slice(i, i + 500) });
	}, opts);
	const store = createPlaylistStore();
	store.setPersistence(false);
	store.addTracks(tracks20k.map((t) => ({ ...t, stats: track(0).stats })));
	bench('hydrate', async () => {
		await store.hydrate(tracks20k);
	}, opts);
});
