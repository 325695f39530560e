// How each view names a track whose title tag is missing, blank or invisible: the views that
// name a file by its name without extension and those that show the whole file name agree
// on which titles count, and on the file a paired device's address stands for.
import { describe, expect, it } from 'vitest';
import { peerOwnPath, type Track } from './track';
import { displayTitle } from './listHelpers';
import { recTitleLine, type Recommendation } from '$lib/recommendations/recommendations';
import { mobileTitle } from '$lib/player/mobilePlayer';
import { entryTitle } from '$lib/queue/queuePanel';
import { titleCell } from '$lib/playlist/playlistView';
import { infoTitle } from '$lib/player/trackInfo';
import { overlayMetadata } from '$lib/frame/mediaBridge';
import { m3uLabel } from '$lib/playlist/playlistCommands';
import { exportBaseName } from '$lib/lyrics/lyrics';
import type { PlayerState } from '$lib/player/playerStore';
import { mobileTitle as databaseRowTitle, rowName } from '$lib/database/databaseBrowser';

const track = (path: string, title: string | null): Track =>
	({ path, title, artist: null, album: null, duration: null, bitrate: null, sample_rate: null, channels: null, replaygain: null }) as Track;
const rec = (path: string, title: string | null): Recommendation =>
	({ track_path: path, title, artist: null, reason: '', score: 0.5, confidence: 0.5, plays: 0, rating: null, year: null, genre: null }) as Recommendation;

// Views that name a track by its file name without the extension.
const stemViews: [string, (path: string, title: string | null) => string | null][] = [
	// The row names a paired device's track by the path on that device.
	['library row', (p, t) => displayTitle(track(p, t), peerOwnPath(p) ?? p)],
	['recommendation card', (p, t) => recTitleLine(rec(p, t))],
	['phone player', (p, t) => mobileTitle(track(p, t))]
];
// Views that show the whole file name.
const fileViews: [string, (path: string, title: string | null) => string | null][] = [
	['queue row', (p, t) => entryTitle(track(p, t))],
	['playlist row', (p, t) => titleCell(track(p, t))],
	['track information', (p, t) => infoTitle(track(p, t))],
	['media controls', (p, t) => overlayMetadata({ currentTrack: track(p, t) } as unknown as PlayerState).title],
	['M3U entry', (p, t) => m3uLabel(track(p, t)).replace(/^- /, '')],
	['lyrics file', (p, t) => exportBaseName(track(p, t))],
	['database row on a phone', (p, t) => databaseRowTitle({ path: p, title: t, artist: null })],
	['database play notice', (p, t) => rowName({ path: p, title: t, artist: null })]
];

const cases: { what: string; path: string; title: string | null; stem: string; file: string }[] = [
	{ what: 'no title', path: '/music/Nordlicht.flac', title: null, stem: 'Nordlicht', file: 'Nordlicht.flac' },
	{ what: 'blank title', path: '/music/Nordlicht.flac', title: '   ', stem: 'Nordlicht', file: 'Nordlicht.flac' },
	{ what: 'zero-width marks only', path: '/music/Nordlicht.flac', title: '\u200b\u200d\u2060', stem: 'Nordlicht', file: 'Nordlicht.flac' },
	{ what: 'byte order mark and direction marks', path: '/music/Nordlicht.flac', title: '\ufeff\u200f \u200e', stem: 'Nordlicht', file: 'Nordlicht.flac' },
	{ what: 'a control character', path: '/music/Nordlicht.flac', title: '\u0000', stem: 'Nordlicht', file: 'Nordlicht.flac' },
	{ what: 'a file without extension', path: 'C:\\Musik\\Nordlicht', title: '', stem: 'Nordlicht', file: 'Nordlicht' },
	{ what: "a paired device's track", path: 'peer://phone-1/%2Fsdcard%2FMusic%2FNordlicht.flac', title: null, stem: 'Nordlicht', file: 'Nordlicht.flac' },
	// The local source's tracks are referred to by their library path, encoded.
	{ what: "a library source's track", path: `source://local/${encodeURIComponent('/home/u/Musik/Nordlicht.flac')}`, title: '', stem: 'Nordlicht', file: 'Nordlicht.flac' },
	{ what: "a media server's track", path: 'source://jellyfin/a1b2c3', title: null, stem: 'a1b2c3', file: 'a1b2c3' },
	{ what: 'a title with blanks around it', path: '/music/x.flac', title: '  Polarlicht ', stem: 'Polarlicht', file: 'Polarlicht' },
	{ what: 'a right-to-left title', path: '/music/x.flac', title: '\u200fנורדליכט', stem: '\u200fנורדליכט', file: '\u200fנורדליכט' }
];

describe('the title a view shows for a track', () => {
	it.each([
		['a blank', '  '],
		['zero-width marks', '\u200b\u200b'],
		['no', null]
	])('an artist with %s title reads alone, not before a dash', (_, title) => {
		expect(recTitleLine({ ...rec('/m/x.flac', title), artist: 'Aurora' })).toBe('x');
		expect(databaseRowTitle({ path: '/m/x.flac', title, artist: 'Aurora' })).toBe('Aurora');
		expect(rowName({ path: '/m/x.flac', title, artist: 'Aurora' })).toBe('Aurora');
	});
	it('a blank or invisible artist leaves the title alone', () => {
		expect(recTitleLine({ ...rec('/m/x.flac', 'Nordlicht'), artist: '\u200b ' })).toBe('Nordlicht');
		expect(databaseRowTitle({ path: '/m/x.flac', title: 'Nordlicht', artist: ' ' })).toBe('Nordlicht');
		expect(rowName({ path: '/m/x.flac', title: 'Nordlicht', artist: '\ufeff' })).toBe('Nordlicht');
	});

	for (const c of cases) {
		it.each(stemViews)(`%s, given ${c.what}, shows the name without extension or the title`, (_, shown) => {
			expect(shown(c.path, c.title)).toBe(c.stem);
		});
		it.each(fileViews)(`%s, given ${c.what}, shows the file name or the title`, (_, shown) => {
			expect(shown(c.path, c.title)).toBe(c.file);
		});
	}
});
