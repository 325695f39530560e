// The artist list's checkboxes beside a reference (run: npm run bench). With a selection every
// entry shows the state of its group, so each change of the selection asks for the group of
// every listed artist. Budgets, against one pass that reads each track's artist: all 500
// artists' groups of 100k tracks filed and sorted afresh (once per list and format) at most
// 100x; asked again, as every later change of the selection asks, at most 1x.
import { bench, describe } from 'vitest';
import { libraryGroups, type LibraryTrack } from './library';

const N = 100_000;
const ARTISTS = 500;
const tracks: LibraryTrack[] = Array.from({ length: N }, (_, i) => ({
	path: `/music/Künstler ${i % ARTISTS}/Album ${Math.floor(i / ARTISTS) % 20}/${String(i).padStart(6, '0')} Titel ${i}.flac`,
	title: `Titel ${i}`,
	artist: `Künstler ${i % ARTISTS}`,
	album_artist: i % 7 === 0 ? 'Various Artists' : null,
	album: `Album ${Math.floor(i / ARTISTS) % 20}`,
	track_number: 1 + (i % 12),
	disc_number: 1
}));
const names = Array.from({ length: ARTISTS }, (_, i) => `Künstler ${i}`);

// Long runs: the machine is shared, and short ones swing with its load.
const opts = { time: 3000, warmupTime: 500 };

describe(`the groups of ${ARTISTS} artists over ${N} tracks`, () => {
	bench(
		'every artist group, filed afresh',
		() => {
			const groups = libraryGroups(tracks);
			let n = 0;
			for (const name of names) n += groups.artist(name).length;
			if (n < N) throw new Error(`only ${n} tracks in the groups`);
		},
		opts
	);
	const filed = libraryGroups(tracks);
	for (const name of names) filed.artist(name);
	bench(
		'every artist group again (each later change of the selection)',
		() => {
			let n = 0;
			for (const name of names) n += filed.artist(name).length;
			if (n < N) throw new Error(`only ${n} tracks in the groups`);
		},
		opts
	);
	bench(
		'reference: one pass reading each artist',
		() => {
			const seen = new Map<string, number>();
			for (const t of tracks) seen.set(t.artist ?? '', (seen.get(t.artist ?? '') ?? 0) + 1);
			if (seen.size !== ARTISTS) throw new Error('artists lost');
		},
		opts
	);
});
