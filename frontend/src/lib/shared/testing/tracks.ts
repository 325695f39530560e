// Track records for the stores' unit tests.
import { bareTrack, type Track, type TrackMetadata } from '$lib/shared/track';

/** A complete record of a readable file; `extra` overrides fields. */
export function meta(path: string, extra: Partial<TrackMetadata> = {}): Track {
	return {
		...bareTrack(path, { title: path.split('/').pop()!, artist: 'A' }),
		album: 'B',
		duration: 100,
		bitrate: 320,
		sample_rate: 44100,
		channels: 2,
		...extra
	};
}
