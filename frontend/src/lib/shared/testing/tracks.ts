// Track records for the stores' unit tests.
import type { Track, TrackMetadata } from '$lib/shared/track';

/** A complete record of a readable file; `extra` overrides fields. */
export function meta(path: string, extra: Partial<TrackMetadata> = {}): Track {
	return {
		path,
		title: path.split('/').pop()!,
		artist: 'A',
		album: 'B',
		duration: 100,
		bitrate: 320,
		sample_rate: 44100,
		channels: 2,
		replaygain: null,
		year: null,
		genre: null,
		track_number: null,
		track_total: null,
		disc_number: null,
		disc_total: null,
		album_artist: null,
		composer: null,
		comment: null,
		file_size: null,
		...extra
	};
}
