// Texts, the playlist search and the current track's tags of the touch player.
import { writable, type Readable } from 'svelte/store';
import { invoke } from '$lib/shared/ipc';
import { extensionOf, foldText } from '$lib/shared/listHelpers';
import { joinedTags, pathKey, shownTitle } from '$lib/shared/track';
import { isLiveStream, isWebStream } from '$lib/player/waveform';
import type { RepeatMode } from '$lib/playlist/playlistStore';
import type { Track, TrackMetadata } from '$lib/shared/track';
import type { LangId } from '$lib/shared/i18n';
import { sampleRateText } from '$lib/player/trackInfo';

export const SEARCH_LIMIT = 50;

/** The title without its blanks, else the file name without extension. */
export function mobileTitle(track: TrackMetadata | null): string | null {
	return track ? shownTitle(track) : null;
}

/** Artist and album joined by " · "; null when both are missing (the view names a fallback). */
export function mobileSubtitle(track: TrackMetadata): string | null {
	return joinedTags([track.artist, track.album]) || null;
}

/** Format, sample rate, bit rate and channels, those known. */
export function formatParts(track: TrackMetadata, language?: LangId): string[] {
	const out: string[] = [];
	const format = isWebStream(track.path) ? 'STREAM' : extensionOf(track.path).toUpperCase();
	if (format) out.push(format);
	const rate = sampleRateText(track.sample_rate, language);
	if (rate) out.push(rate);
	if (track.bitrate) out.push(`${track.bitrate} kbps`);
	out.push(track.channels === 1 ? 'MONO' : 'STEREO');
	return out;
}

/** Whole minutes and two-digit seconds of the floored value: 75.9 → "1:15". */
export function mobileTime(seconds: number): string {
	const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
	return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/**
 * The time left as "-m:ss"; "LIVE" for a stream without an end (a station). A remote library's
 * track comes as a stream address too, but with its length, and counts down like a file.
 */
export function mobileRemaining(track: TrackMetadata | null, duration: number, position: number): string {
	const live = !!track && isLiveStream(track.path, duration);
	return live ? 'LIVE' : `-${mobileTime(Math.max(0, duration - position))}`;
}

export const REPEAT_TITLES: Record<RepeatMode, string> = {
	none: 'Wiederholen: aus',
	one: 'Wiederholen: ein Titel',
	all: 'Wiederholen: alle'
};

export interface SearchHit {
	track: Track;
	index: number;
}

// Track records are replaced, never changed, when the store updates them: their folded
// texts are kept while the record lives, so a letter typed compares strings instead of
// folding the title and artist of a playlist of tens of thousands again.
const foldedTexts = new WeakMap<Track, readonly [string, string]>();
function searchTexts(track: Track): readonly [string, string] {
	let texts = foldedTexts.get(track);
	if (!texts) {
		texts = [foldText(shownTitle(track)), track.artist ? foldText(track.artist) : ''];
		foldedTexts.set(track, texts);
	}
	return texts;
}

/**
 * Tracks whose folded title or artist holds the folded query (a track without title by
 * its file name); `count` is every match, `hits` the first 50.
 */
export function searchPlaylist(tracks: readonly Track[], text: string): { count: number; hits: SearchHit[] } | null {
	const q = foldText(text.trim());
	if (q === '') return null;
	const hits: SearchHit[] = [];
	let count = 0;
	tracks.forEach((track, index) => {
		const [title, artist] = searchTexts(track);
		if (!title.includes(q) && !artist.includes(q)) return;
		count++;
		if (hits.length < SEARCH_LIMIT) hits.push({ track, index });
	});
	return { count, hits };
}

/** Where the flexible gap goes in the switch row: before the first of repeat and shuffle. */
export const gapBefore = (buttons: readonly string[]) => buttons.findIndex((b) => b === 'repeat' || b === 'shuffle');

/**
 * The current track's own tags, for the tag pill and the more sheet. A new track shows none
 * until its list comes, never the list of the track before it. Of several reads (the track
 * changed, then the tag editor closed) only the newest answer counts: an older one may come
 * last and hold the tags from before the edit, or those of a track no longer current.
 */
export function createTrackTags(read: (path: string) => Promise<unknown> = (path) => invoke<unknown>('list_track_tags', { path })) {
	const tags = writable<string[]>([]);
	let shownFor: string | null = null;
	let reads = 0;

	function load(path: string | null): void {
		const mine = ++reads;
		if (path !== shownFor) tags.set([]);
		shownFor = path;
		if (!path || isWebStream(path)) return;
		read(path).then(
			(list) => {
				if (mine === reads) tags.set(Array.isArray(list) ? list.map(String) : []);
			},
			() => {
				if (mine === reads) tags.set([]);
			}
		);
	}

	/**
	 * A write of the track's tags went through (the editor tells the playlist the list after
	 * each). The commands run side by side, so a read sent when the editor closed may have
	 * gone before the last write landed: the told list stands over any read still under way.
	 */
	function told(path: string, list: readonly string[]): void {
		if (shownFor === null || pathKey(path) !== pathKey(shownFor)) return;
		reads++;
		tags.set([...list]);
	}

	return {
		tags: { subscribe: tags.subscribe } as Readable<string[]>,
		/** The path the list is of (null without a track). */
		path: () => shownFor,
		load,
		told
	};
}

/** The height of an up-next row, in pixels: the list draws only the rows near its view. */
export const UP_NEXT_ROW_PX = 32;
/** Rows drawn beyond the view on either side. */
export const UP_NEXT_OVERSCAN = 10;

/**
 * Where the up-next list stands so that the row after the current one (the current one when
 * it is last) sits directly below the head: `listTop` is where the first row stands in the
 * scroller, `headHeight` the head's height.
 */
export function upNextScrollTop(index: number, count: number, listTop: number, headHeight: number, rowH = UP_NEXT_ROW_PX): number {
	const row = Math.max(0, Math.min(index + 1, count - 1));
	return Math.max(0, listTop + row * rowH - headHeight);
}

/**
 * When the up-next list scrolls to the current row: when the current index changes, when the
 * list shows again (after a search, on the compact layout) and when a list that was empty
 * fills. Any other change of the playlist (a play recorded, a rating, tags) leaves the list
 * where the user scrolled it. `scroll` gets the index and the number of tracks.
 */
export function createUpNextFollower(scroll: (index: number, count: number) => void) {
	let followed: number | null = null;
	return {
		update(index: number, count: number, shown: boolean): void {
			if (!shown || count === 0) {
				followed = null;
				return;
			}
			if (index === followed) return;
			followed = index;
			scroll(index, count);
		}
	};
}
