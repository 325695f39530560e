// The phone player's playlist search beside its reference (run: npm run bench). Budget: the
// letters of a query typed one by one over a 20k playlist at most 6x the same queries
// compared with the folded title and artist of each track, held ready.
import { bench, describe } from 'vitest';
import { searchPlaylist } from './mobilePlayer';
import { foldText } from '../shared/listHelpers';
import type { Track } from '../shared/track';

const tracks: Track[] = Array.from(
	{ length: 20_000 },
	(_, i) => ({ path: `/musik/Künstlerin ${i % 300}/${i} Lied.flac`, title: `Lied Nummer ${i} – Café`, artist: `Künstlerin ${i % 300}`, duration: 200 }) as Track
);
const typed = ['c', 'ca', 'caf', 'café', 'caf', 'ca'];
// Long runs: the machine is shared, and short ones swing with its load.
const opts = { time: 3000, warmupTime: 500 };

describe('typing a query into the search of a 20k playlist', () => {
	const folded = tracks.map((t) => [foldText(t.title ?? ''), foldText(t.artist ?? '')]);
	bench('reference: the folded texts held ready, compared for each letter', () => {
		for (const text of typed) {
			const q = foldText(text);
			let count = 0;
			for (const [title, artist] of folded) if (title.includes(q) || artist.includes(q)) count++;
			if (count < 0) throw new Error('unreachable');
		}
	}, opts);
	bench('searchPlaylist', () => {
		for (const text of typed) searchPlaylist(tracks, text);
	}, opts);
});
