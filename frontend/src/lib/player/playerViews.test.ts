// The player's dialogs and the touch player: zoom arithmetic, card texts, tag choices and
// writes, metadata fields and undo, and the playlist search.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';
import { meta } from '$lib/shared/testing/tracks';
import { fakeChangeLog } from '$lib/shared/testing/changeLog';
import {
	applyZoom,
	artistGradient,
	baseSize,
	channelsText,
	doubleClickZoom,
	fileSizeText,
	fitFactor,
	maxZoom,
	sampleRateText,
	wheelZoom
} from './trackInfo';
import { translateIn } from '$lib/shared/i18n';
import { clipTag, completions, confidenceText, normaliseTag, openSuggestions, quickRow, quickRowLabel, tagKey, DEFAULT_TAGS } from './tagsEditor';
import { applyFilenameGuess, applyIdentified, fieldsOf, leadingInt, renameName, writeArgs } from './metadataEdit';
import { createTrackTags, createUpNextFollower, formatParts, gapBefore, mobileRemaining, mobileSubtitle, mobileTime, mobileTitle, searchPlaylist, upNextScrollTop } from './mobilePlayer';

describe('cover zoom', () => {
	const box = { width: 1000, height: 600 };

	it('scales a large image down and allows 8×', () => {
		const base = baseSize({ width: 4000, height: 3000 }, box);
		expect(base).toEqual({ width: 800, height: 600 });
		expect(fitFactor(base, box)).toBe(1);
		expect(maxZoom(base, box)).toBe(8);
		expect(doubleClickZoom(1, base, box)).toBe(2);
	});

	it('keeps a small image, zooms it to fit on a double-click, and allows four times that', () => {
		const base = baseSize({ width: 200, height: 100 }, box);
		expect(base).toEqual({ width: 200, height: 100 });
		expect(fitFactor(base, box)).toBe(5);
		expect(doubleClickZoom(1, base, box)).toBe(5);
		expect(doubleClickZoom(5, base, box)).toBe(1);
		expect(maxZoom(base, box)).toBe(20);
		expect(applyZoom(base, box, 1, 50, { x: 0, y: 0 }).zoom).toBe(20);
	});

	it('pans nothing at zoom 1 and clamps the pan to the image edges, scaled with the zoom', () => {
		const base = { width: 800, height: 600 };
		expect(applyZoom(base, box, 2, 1, { x: 300, y: -200 })).toEqual({ zoom: 1, pan: { x: 0, y: 0 } });
		expect(applyZoom(base, box, 0.5, 0.2, { x: 50, y: 50 }).zoom).toBe(1);
		// At 2×: the image is 1600 × 1200 in a 1000 × 600 box: ±300 and ±300.
		expect(applyZoom(base, box, 2, 2, { x: 900, y: -900 }).pan).toEqual({ x: 300, y: -300 });
		// From 2× to 4× the pan doubles (within the new ±700 / ±900).
		expect(applyZoom(base, box, 2, 4, { x: 100, y: -50 }).pan).toEqual({ x: 200, y: -100 });
		expect(wheelZoom(2, -500)).toBeCloseTo(2 * Math.E, 10);
	});
});

describe('track information texts', () => {
	it.each([
		[1, 'Mono'],
		[2, 'Stereo'],
		[3, '3-ch'],
		[null, null]
	])('channels %s → %s', (c, t) => expect(channelsText(c)).toBe(t));

	it.each([
		[1023, '1,023 B'],
		[1536, '1.5 KB'],
		[1048575, '1,024.0 KB'],
		[5 * 1048576 + 104858, '5.1 MB'],
		[null, null]
	])('size %s → %s', (b, t) => expect(fileSizeText(b, 'en')).toBe(t));

	// The decimals of a size and of a sample rate are written as the chosen language writes
	// them, whatever the machine's own locale: "44.1 kHz" is no German.
	it.each([
		// bytes or hertz, German, English
		['size', 1536, '1,5 KB', '1.5 KB'],
		['size', 1023, '1.023 B', '1,023 B'],
		['size', 2.5 * 1024 ** 3, '2.560,0 MB', '2,560.0 MB'],
		['rate', 44100, '44,1 kHz', '44.1 kHz'],
		['rate', 48000, '48,0 kHz', '48.0 kHz'],
		['rate', 352800, '352,8 kHz', '352.8 kHz']
	])('%s of %s in each language', (kind, value, de, en) => {
		const text = kind === 'size' ? fileSizeText : sampleRateText;
		expect([text(value, 'de'), text(value, 'en')]).toEqual([de, en]);
	});

	it('gives an artist always the same two hues', () => {
		// "AB": 65 + 66 = 131.
		expect(artistGradient('AB')).toBe('linear-gradient(135deg, hsl(131 55% 35%), hsl(171 60% 18%))');
		expect(artistGradient('zzzz')).toContain(`hsl(${(4 * 122) % 360} `);
	});
});

describe('tag choices', () => {
	const all = ['sommer', 'party', 'somber', 'awesome'].map((tag) => ({ tag }));

	it('completes prefixes first, then inner matches, in use order, without the track\'s own', () => {
		expect(completions('som', all, [])).toEqual(['sommer', 'somber', 'awesome']);
		expect(completions(' PAR ', all, [])).toEqual(['party']);
		expect(completions('som', all, ['sommer'])).toEqual(['somber', 'awesome']);
		expect(completions('', all, [])).toEqual([]);
		const many = Array.from({ length: 20 }, (_, i) => ({ tag: `t${i}` }));
		expect(completions('t', many, [])).toHaveLength(8);
	});

	it('offers the twelve defaults once the track has every tag of the user', () => {
		const mine = [{ tag: 'party' }, { tag: 'auto' }];
		expect(quickRow(mine, ['party', 'auto'])).toEqual(DEFAULT_TAGS.filter((t) => t !== 'party' && t !== 'auto'));
		expect(quickRowLabel(mine)).toBe('Deine Tags (meistgenutzt)');
		expect(quickRowLabel([])).toBe('Vorschläge');
		const twenty = Array.from({ length: 20 }, (_, i) => ({ tag: `t${i}` }));
		expect(quickRow(twenty, ['t0'])).toEqual(twenty.slice(1, 13).map((t) => t.tag));
	});

	it('rounds confidences and drops suggestions already on the track', () => {
		expect(confidenceText(0.874)).toBe('87 %');
		expect(confidenceText(0.875)).toBe('88 %');
		expect(confidenceText(0.874, (key, params) => translateIn('en', key, params))).toBe('87%');
		const s = [{ tag: 'Party', facet: 'mood', reason: 'x', confidence: 0.5 }, { tag: 'chill', facet: 'mood', reason: 'y', confidence: 0.4 }];
		expect(openSuggestions(s, ['party']).map((x) => x.tag)).toEqual(['chill']);
		expect(normaliseTag('  Sommer ')).toBe('sommer');
	});

	it.each([
		['Arrow Down from none', { key: 'ArrowDown' }, -1, { highlight: 0 }],
		['Arrow Down past the end', { key: 'ArrowDown' }, 1, { highlight: 0 }],
		['Arrow Up from none', { key: 'ArrowUp' }, -1, { highlight: 1 }],
		['Enter on a completion', { key: 'Enter' }, 1, { add: 'somber' }],
		['Enter with none highlighted', { key: 'Enter' }, -1, { add: 'すし' }],
		['Enter taking a composed word into the field', { key: 'Enter', isComposing: true }, -1, null],
		['Enter ending a composition in WebKit', { key: 'Enter', keyCode: 229 }, -1, null],
		['Arrow Down choosing a composition candidate', { key: 'ArrowDown', isComposing: true }, -1, null],
		['a letter', { key: 's' }, -1, null]
	])('%s', (_name, key, highlight, action) => {
		expect(tagKey({ isComposing: false, keyCode: 0, ...key }, ['sommer', 'somber'], highlight, 'すし')).toEqual(action);
	});

	it('closes the completions first on Escape, and leaves Escape to the dialog when none are shown', () => {
		const esc = (matches: string[], isComposing = false) => tagKey({ key: 'Escape', isComposing, keyCode: 0 }, matches, 0, 'so');
		expect(esc(['sommer', 'somber'])).toEqual({ closeList: true });
		expect(esc([])).toBeNull();
		// The Escape that drops a composed word is the input method's.
		expect(esc(['sommer'], true)).toBeNull();
	});

	it('cuts typed tags at 64 characters without halving one', () => {
		const guitars = '🎸'.repeat(64);
		expect(clipTag(guitars + '🎸')).toBe(guitars);
		expect(clipTag('ä'.repeat(70))).toBe('ä'.repeat(64));
		const cut = clipTag('a' + '🎸'.repeat(70));
		expect(cut).toBe('a' + '🎸'.repeat(63));
		expect(clipTag('sommer-2022')).toBe('sommer-2022');
	});
});

describe('tags editor writes', () => {
	let bridge: FakeBridge;
	beforeEach(() => {
		bridge = installFakeBridge({ page: false });
		vi.spyOn(console, 'error').mockImplementation(() => {});
		bridge.on('list_track_tags', () => ['alt']);
		bridge.on('list_all_tags', () => [{ tag: 'alt', count: 3 }]);
		bridge.on('suggest_tags', () => {
			throw 'no analysis';
		});
		bridge.on('add_track_tag', () => null);
		bridge.on('remove_track_tag', () => null);
		bridge.on('save_playlist_state', () => null);
	});
	afterEach(() => {
		bridge.uninstall();
		vi.restoreAllMocks();
	});

	it('adds trimmed lower-case tags once, shows them at once and tells the playlist', async () => {
		const { createTagsEditor } = await import('./tagsEditor');
		const { playlistStore } = await import('../playlist/playlistStore');
		playlistStore.addTracks([meta('/a.mp3')]);
		const ed = createTagsEditor('/a.mp3');
		await ed.open();
		// The failed suggestions are told as a failure, not as none to make.
		expect(get(ed.state)).toMatchObject({ trackTags: ['alt'], loading: false, suggestionsLoaded: true, suggestions: [], suggestionsError: 'no analysis' });
		const adding = ed.add('Sommer ');
		expect(get(ed.state).trackTags).toEqual(['alt', 'sommer']);
		await adding;
		await ed.add('sommer');
		expect(get(ed.state).trackTags).toEqual(['alt', 'sommer']);
		expect(bridge.callsOf('add_track_tag')).toEqual([{ path: '/a.mp3', tag: 'sommer' }, { path: '/a.mp3', tag: 'sommer' }]);
		expect(playlistStore.getState().tracks[0].tags).toEqual(['alt', 'sommer']);
		await ed.add('   ');
		expect(bridge.callsOf('add_track_tag')).toHaveLength(2);
	});

	it('restores the list when a write fails and shows the back end\'s text', async () => {
		const { createTagsEditor } = await import('./tagsEditor');
		const ed = createTagsEditor('/a.mp3');
		await ed.open();
		bridge.on('add_track_tag', () => {
			throw 'Tag too long';
		});
		bridge.on('remove_track_tag', () => {
			throw 'DB locked';
		});
		await ed.add('neu');
		expect(get(ed.state)).toMatchObject({ trackTags: ['alt'], error: 'Tag too long' });
		const removing = ed.remove('alt');
		expect(get(ed.state).trackTags).toEqual([]);
		await removing;
		expect(get(ed.state)).toMatchObject({ trackTags: ['alt'], error: 'DB locked' });
	});

	// A store held by another connection's write refuses for the moment only: the tag was
	// taken back and lost, however soon the store was free again.
	it('keeps a tag the busy store refused and stores it once the store takes it, before a later removal of it', async () => {
		vi.useFakeTimers();
		try {
			const { createTagsEditor } = await import('./tagsEditor');
			const ed = createTagsEditor('/a.mp3');
			await ed.open();
			let refusals = 2;
			const writes: string[] = [];
			bridge.on('add_track_tag', ({ tag }) => {
				if (refusals-- > 0) throw 'database is locked';
				writes.push(`+${tag}`);
				return null;
			});
			bridge.on('remove_track_tag', ({ tag }) => void writes.push(`-${tag}`));
			const adding = ed.add('neu');
			await vi.advanceTimersByTimeAsync(250 + 500);
			await adding;
			expect(writes).toEqual(['+neu']);
			expect(get(ed.state)).toMatchObject({ trackTags: ['alt', 'neu'], error: '' });

			refusals = 1;
			const again = ed.add('zwei');
			const removing = ed.remove('zwei');
			await vi.advanceTimersByTimeAsync(250);
			await Promise.all([again, removing]);
			expect(writes).toEqual(['+neu', '+zwei', '-zwei']);
		} finally {
			vi.useRealTimers();
		}
	});

	it('after a failed read of the track\'s tags, tells the playlist the stored list, never the few shown', async () => {
		const { createTagsEditor } = await import('./tagsEditor');
		const { playlistStore } = await import('../playlist/playlistStore');
		playlistStore.addTracks([{ ...meta('/a.mp3'), tags: ['alt', 'rock'] }]);
		bridge.on('list_track_tags', () => {
			throw 'database is locked';
		});
		const ed = createTagsEditor('/a.mp3');
		await ed.open();
		expect(get(ed.state)).toMatchObject({ trackTags: [], tagsRead: false, error: 'database is locked', loading: false });

		// Still unreadable after the write: the playlist keeps what it knew.
		await ed.add('sommer');
		await ed.remove('sommer');
		expect(playlistStore.getState().tracks[0].tags).toEqual(['alt', 'rock']);

		// Readable again: the write is followed by the whole stored list, here and in the playlist.
		bridge.on('list_track_tags', () => ['alt', 'rock', 'sommer']);
		await ed.add('sommer');
		expect(get(ed.state)).toMatchObject({ trackTags: ['alt', 'rock', 'sommer'], tagsRead: true, error: '' });
		expect(playlistStore.getState().tracks[0].tags).toEqual(['alt', 'rock', 'sommer']);
	});

	it('puts back only the tag whose removal failed, keeping what other changes did meanwhile', async () => {
		const { createTagsEditor } = await import('./tagsEditor');
		const { playlistStore } = await import('../playlist/playlistStore');
		playlistStore.addTracks([meta('/a.mp3')]);
		bridge.on('list_track_tags', () => ['a', 'b', 'c']);
		const ed = createTagsEditor('/a.mp3');
		await ed.open();
		let fail: (e: unknown) => void = () => {};
		bridge.on('remove_track_tag', (args) => (args.tag === 'a' ? new Promise((_, reject) => (fail = reject)) : null));
		const slow = ed.remove('a');
		// Taken out and added while the first removal waits for its answer.
		await ed.remove('b');
		await ed.add('d');
		expect(get(ed.state).trackTags).toEqual(['c', 'd']);
		fail('DB locked');
		await slow;
		expect(get(ed.state)).toMatchObject({ trackTags: ['a', 'c', 'd'], error: 'DB locked' });
		expect(playlistStore.getState().tracks[0].tags).toEqual(['a', 'c', 'd']);

		// The other way round: an add that fails after a removal went through.
		bridge.on('add_track_tag', (args) => (args.tag === 'e' ? new Promise((_, reject) => (fail = reject)) : null));
		const adding = ed.add('e');
		await ed.remove('c');
		expect(playlistStore.getState().tracks[0].tags).toEqual(['a', 'd', 'e']);
		fail('Tag too long');
		await adding;
		expect(get(ed.state).trackTags).toEqual(['a', 'd']);
		expect(playlistStore.getState().tracks[0].tags).toEqual(['a', 'd']);
	});
});

describe('metadata fields', () => {
	it.each([
		['1999 (Remaster)', 1999],
		['07', 7],
		['c. 1999', null],
		['２０２４', 2024],
		['　１２/１４', 12],
		['', null]
	])('reads "%s" as %s', (text, n) => expect(leadingInt(text)).toBe(n));

	it('sends empty fields as null', () => {
		const f = { ...fieldsOf(meta('/a.mp3', { title: 'T', album: null, year: 2001, track_number: null })), genre: '' };
		expect(writeArgs('/a.mp3', f)).toEqual({ path: '/a.mp3', title: 'T', artist: 'A', album: null, year: 2001, trackNumber: null, genre: null });
	});

	it('writes texts pasted with blanks or a tab around them without those, which would make a second artist or album', () => {
		const f = { title: ' Song\t', artist: 'Band ', album: '\tAlbum', year: ' 1999 ', trackNumber: '3', genre: '   ' };
		expect(writeArgs('/a.mp3', f)).toEqual({ path: '/a.mp3', title: 'Song', artist: 'Band', album: 'Album', year: 1999, trackNumber: 3, genre: null });
	});

	it('takes file-name and online guesses only where they say something', () => {
		const f = fieldsOf(meta('/a.mp3', { title: 'Old', artist: 'Old A', album: 'Alb' }));
		expect(applyFilenameGuess(f, { artist: 'New', title: '', track_number: 3 })).toMatchObject({ artist: 'Old A', title: 'Old', trackNumber: '3' });
		expect(applyFilenameGuess(f, { artist: 'New', title: 'Song' })).toMatchObject({ artist: 'New', title: 'Song' });
		expect(applyIdentified(f, { album: '', genre: 'Jazz', year: 1970, title: null })).toMatchObject({ album: 'Alb', genre: 'Jazz', year: '1970', title: 'Old' });
		expect(renameName({ artist: ' A ', title: ' B ' })).toBe('A - B');
	});
});

describe('undo of metadata changes', () => {
	let bridge: FakeBridge;
	beforeEach(() => {
		bridge = installFakeBridge({ page: false });
	});
	afterEach(() => bridge.uninstall());

	it('undoes only the entries not undone yet and says so once', async () => {
		bridge.on('get_recent_metadata_changes', () => [{ id: 9, undone: true }, { id: 8, undone: false }]);
		bridge.on('undo_metadata_change', () => null);
		const { undoRecentMetadataChanges } = await import('./metadataEdit');
		const { toasts } = await import('../shared/toast');
		const { statsEpoch } = await import('../shared/ipc');
		await undoRecentMetadataChanges(2);
		expect(bridge.callsOf('get_recent_metadata_changes')).toEqual([{ limit: 2 }]);
		expect(bridge.callsOf('undo_metadata_change')).toEqual([{ id: 8 }]);
		expect(get(toasts).map((t) => [t.kind, t.message])).toEqual([['info', 'Änderung rückgängig gemacht.']]);
		expect(get(statsEpoch)).toBe(1);
	});

	it('counts several, and keeps what was undone before a failure', async () => {
		bridge.on('get_recent_metadata_changes', () => [{ id: 3 }, { id: 2 }, { id: 1 }]);
		bridge.on('undo_metadata_change', (a) => {
			if (a.id === 1) throw 'Failed to undo: gone';
			return null;
		});
		const { undoRecentMetadataChanges } = await import('./metadataEdit');
		const { toasts } = await import('../shared/toast');
		await undoRecentMetadataChanges(3);
		expect(bridge.callsOf('undo_metadata_change').map((a) => a.id)).toEqual([3, 2, 1]);
		expect(get(toasts).map((t) => [t.kind, t.message])).toEqual([['error', 'Rückgängig fehlgeschlagen: Failed to undo: gone']]);
		bridge.on('undo_metadata_change', () => null);
		await undoRecentMetadataChanges(3);
		expect(get(toasts).at(-1)?.message).toBe('3 Änderungen rückgängig gemacht.');
		await settle();
	});

	it('an undone rename gives the playlist its track back under the old name; a failed one leaves it', async () => {
		bridge.on('get_recent_metadata_changes', () => [
			{ id: 5, op: 'rename', path: '/m/b.mp3', old_value: '/m/a.mp3', new_value: '/m/b.mp3', undone: false },
			{ id: 4, op: 'rename', path: '/m/d.mp3', old_value: '/m/c.mp3', new_value: '/m/d.mp3', undone: false }
		]);
		bridge.on('undo_metadata_change', (a) => {
			if (a.id === 4) throw 'Zurück-Umbenennen fehlgeschlagen: File exists (os error 17)';
			return null;
		});
		const { createPlaylistStore } = await import('../playlist/playlistStore');
		const playlist = createPlaylistStore();
		playlist.addTracks([meta('/m/b.mp3'), meta('/m/d.mp3')]);
		const { undoRecentMetadataChanges } = await import('./metadataEdit');
		await undoRecentMetadataChanges(2, playlist);
		expect(playlist.getState().tracks.map((t) => t.path)).toEqual(['/m/a.mp3', '/m/d.mp3']);
		await settle();
	});

	// The toast's undo is the save's own: the newest entry of the log can be another's by the
	// time it is clicked (the playing track's online genre lookup, a save of another track).
	it('the undo offered after a save undoes that save, also when a later change was logged', async () => {
		const log = fakeChangeLog(bridge);
		bridge.on('get_metadata', (a) => meta(String(a.path)));
		const { createPlaylistStore } = await import('../playlist/playlistStore');
		const playlist = createPlaylistStore();
		const { undoWrites, writeLoggedTags } = await import('./metadataEdit');
		const { toasts } = await import('../shared/toast');
		const fields = { ...fieldsOf(meta('/m/a.flac', { title: 'Ähm – Ünïcode', year: null })), genre: 'Jazz' };
		// The same file written by the lookup just before: an older entry of the same path.
		log.logTag('/m/a.flac', { year: 1970, genre: 'Jazz' });
		const written = await writeLoggedTags(writeArgs('/m/a.flac', fields));
		log.logTag('/m/b.flac', { year: 2001, genre: 'Rock' });
		await undoWrites([written], playlist);
		expect(bridge.callsOf('undo_metadata_change')).toEqual([{ id: 2 }]);
		expect(get(toasts).map((t) => [t.kind, t.message])).toEqual([['info', 'Änderung rückgängig gemacht.']]);

		// A save the log did not take has nothing to undo: nothing else is undone for it.
		log.logging = false;
		await undoWrites([await writeLoggedTags(writeArgs('/m/a.flac', { ...fields, genre: 'Blues' }))], playlist);
		expect(bridge.callsOf('undo_metadata_change')).toHaveLength(1);
		expect(get(toasts).at(-1)).toMatchObject({ kind: 'error', message: 'Rückgängig fehlgeschlagen: Änderung nicht gefunden' });

		// Two saves of one file: the first one's undo would put back what the second changed too.
		log.logging = true;
		const first = await writeLoggedTags(writeArgs('/m/c.flac', { ...fields, title: 'Eins' }));
		const second = await writeLoggedTags(writeArgs('/m/c.flac', { ...fields, title: 'Eins', genre: 'Soul' }));
		await undoWrites([first], playlist);
		expect(log.entries.find((e) => e.id === first)?.undone).toBe(false);
		expect(get(toasts).at(-1)?.message).toBe(
			'Rückgängig fehlgeschlagen: Die Datei wurde danach noch einmal geändert — zuerst die neuere Änderung rückgängig machen.'
		);
		await undoWrites([second], playlist);
		await undoWrites([first], playlist);
		expect(bridge.callsOf('undo_metadata_change').slice(2)).toEqual([{ id: second }, { id: first }]);
		expect(get(toasts).at(-1)?.message).toBe('Änderung rückgängig gemacht.');

		// A batch one of whose files was written again since: the others go back all the same.
		const batch: (number | null)[] = [];
		for (const path of ['/m/x.flac', '/m/y.flac', '/m/z.flac']) batch.push(await writeLoggedTags(writeArgs(path, { ...fields, genre: 'Funk' })));
		log.logTag('/m/y.flac', { genre: 'Disco' });
		await undoWrites(batch, playlist);
		expect(log.entries.filter((e) => batch.includes(e.id)).map((e) => [e.path, e.undone])).toEqual([
			['/m/z.flac', true],
			['/m/y.flac', false],
			['/m/x.flac', true]
		]);
		expect(get(toasts).at(-1)?.message).toBe(
			'Rückgängig fehlgeschlagen: Die Datei wurde danach noch einmal geändert — zuerst die neuere Änderung rückgängig machen.'
		);

		bridge.on('write_track_metadata', () => {
			throw 'Failed to open file: /m/gone.flac';
		});
		await expect(writeLoggedTags(writeArgs('/m/gone.flac', fields))).rejects.toBe('Failed to open file: /m/gone.flac');
		await settle();
	});

	// The playlist shows what the undo put back: the file's tags again, the former path again.
	it('the playlist follows an undone tag write and an undone rename', async () => {
		bridge.on('get_recent_metadata_changes', () => [
			{ id: 5, op: 'tag', path: '/m/herbst.flac', old_value: '{}', new_value: '{}', undone: false },
			{ id: 4, op: 'rename', path: '/m/B - Neu.flac', old_value: '/m/alt.flac', new_value: '/m/B - Neu.flac', undone: false }
		]);
		bridge.on('undo_metadata_change', () => null);
		// The renamed file has a title tag of its own, which it keeps under either name.
		bridge.on('get_metadata', (a) => meta(String(a.path), { title: a.path === '/m/herbst.flac' ? 'Herbstlied' : 'Neu' }));
		const { createPlaylistStore } = await import('../playlist/playlistStore');
		const playlist = createPlaylistStore();
		playlist.addTracks([meta('/m/herbst.flac', { title: 'Herbstweise' }), meta('/m/B - Neu.flac', { title: 'Neu' })]);
		const { undoRecentMetadataChanges } = await import('./metadataEdit');
		await undoRecentMetadataChanges(2, playlist);
		expect(playlist.getState().tracks.map((t) => [t.path, t.title])).toEqual([
			['/m/herbst.flac', 'Herbstlied'],
			['/m/alt.flac', 'Neu']
		]);
		await settle();
	});
});

describe('touch player', () => {
	const tracks = Array.from({ length: 130 }, (_, i) => meta(`/m/Lied ${i}.mp3`, { title: i < 120 ? `Sommer ${i}` : `Winter ${i}` }));

	it('lists 50 of 120 matches and counts them all', () => {
		const r = searchPlaylist(tracks, '  sommer ')!;
		expect(r.count).toBe(120);
		expect(r.hits).toHaveLength(50);
		expect(r.hits[0].index).toBe(0);
		expect(searchPlaylist(tracks, '   ')).toBeNull();
	});

	it('folds accents and finds a track without title by its file name', () => {
		const list = [meta('/a.mp3', { title: 'Beyoncé Live', artist: 'X' }), meta('/m/Öl und Wasser.flac', { title: null, artist: null })];
		expect(searchPlaylist(list, 'Beyonce')!.hits.map((h) => h.index)).toEqual([0]);
		expect(searchPlaylist(list, 'ol und')!.hits.map((h) => h.index)).toEqual([1]);
	});

	it('names the track, times and the switch row gap', () => {
		expect(mobileTitle(meta('/m/x.mp3', { title: '  ' }))).toBe('x');
		expect(mobileSubtitle(meta('/m/x.mp3', { artist: null, album: null }))).toBeNull();
		expect(mobileSubtitle(meta('/m/x.mp3'))).toBe('A · B');
		// a tag of only blanks or invisible marks is left out like a missing one
		expect(mobileSubtitle(meta('/m/x.mp3', { artist: '\u200b', album: ' \ufeff' }))).toBeNull();
		expect(mobileSubtitle(meta('/m/x.mp3', { artist: '\u2060 ', album: ' Nordlys ' }))).toBe('Nordlys');
		expect(mobileTime(75.9)).toBe('1:15');
		expect(formatParts(meta('https://radio/x', { sample_rate: null, bitrate: 128, channels: 1 }))).toEqual(['STREAM', '128 kbps', 'MONO']);
		expect(formatParts(meta('/m/x.flac', { sample_rate: 44100, bitrate: 900, channels: 2 }), 'de')).toEqual(['FLAC', '44,1 kHz', '900 kbps', 'STEREO']);
		expect(formatParts(meta('/m/x.flac', { sample_rate: 44100, bitrate: 900, channels: 2 }), 'en')).toEqual(['FLAC', '44.1 kHz', '900 kbps', 'STEREO']);
		expect(gapBefore(['shuffle', 'audio', 'repeat'])).toBe(0);
		expect(gapBefore(['audio', 'repeat', 'shuffle'])).toBe(1);
	});

	it("shows a new track's tags, never the last track's while they load, and only the newest read of them", async () => {
		const pending: { path: string; answer: (v: unknown) => void; fail: (e: unknown) => void }[] = [];
		const reader = createTrackTags((path) => new Promise((answer, fail) => pending.push({ path, answer, fail })));
		reader.load('/m/a.mp3');
		pending[0].answer(['sommer', 'workout']);
		await settle();
		expect(get(reader.tags)).toEqual(['sommer', 'workout']);

		// The next track's list is slow to come: the pill counts none, not the two of before.
		reader.load('/m/b.mp3');
		expect(get(reader.tags)).toEqual([]);
		// The tag editor closes before the first read came back; that read answers last.
		reader.load('/m/b.mp3');
		pending[2].answer(['ruhig', 'neu']);
		pending[1].answer(['ruhig']);
		await settle();
		expect(get(reader.tags)).toEqual(['ruhig', 'neu']);

		// Reading the same track again keeps its list until the answer; a failure leaves none.
		reader.load('/m/b.mp3');
		expect(get(reader.tags)).toEqual(['ruhig', 'neu']);
		pending[3].fail('busy');
		await settle();
		expect(get(reader.tags)).toEqual([]);

		// A station has no tags to read; a late answer for the track before is dropped.
		reader.load('/m/c.mp3');
		reader.load('https://radio.example/live');
		pending[4].answer(['x']);
		await settle();
		expect(get(reader.tags)).toEqual([]);
		expect(pending.map((p) => p.path)).not.toContain('https://radio.example/live');
	});

	it('takes the list a tag write told over a read sent before that write landed', async () => {
		const pending: ((v: unknown) => void)[] = [];
		const reader = createTrackTags(() => new Promise((answer) => pending.push(answer)));
		reader.load('/m/a.mp3');
		pending[0](['sommer']);
		await settle();
		// The editor added "neu" and closed at once: the read of the close goes ahead of the write.
		reader.load('/m/a.mp3');
		reader.told('/m/a.mp3', ['neu', 'sommer']);
		reader.told('/m/other.mp3', ['x']);
		pending[1](['sommer']);
		await settle();
		expect(get(reader.tags)).toEqual(['neu', 'sommer']);
	});

	it('scrolls the up-next list to the current row only when that row changes or the list shows anew', () => {
		const scrolled: number[] = [];
		const follower = createUpNextFollower((i) => scrolled.push(i));
		const steps: [index: number, count: number, shown: boolean, scrolls: boolean][] = [
			[-1, 0, true, false], // the playlist not read yet
			[3, 10, true, true], // it came, with the fourth track current
			[3, 10, true, false], // a play recorded, a rating or tags: the user's scrolling stays
			[4, 10, true, true], // the next track
			[4, 10, false, false], // searching
			[4, 10, true, true], // the search left: the list is back
			[4, 0, true, false], // cleared
			[0, 5, true, true] // filled again
		];
		for (const [index, count, shown, scrolls] of steps) {
			const before = scrolled.length;
			follower.update(index, count, shown);
			expect(scrolled.length - before, `${index}/${count} shown ${shown}`).toBe(scrolls ? 1 : 0);
		}
	});

	// The list draws only the rows near its view: the row to show is found by its place,
	// whether it is drawn or not.
	it.each([
		['the row after the current one below the head', 4, 20_000, 5 * 32],
		['the current one when it is last', 19_999, 20_000, 19_999 * 32],
		['the first row with no current track', -1, 20_000, 0]
	])('scrolls the up-next list to %s', (_what, index, count, rowTop) => {
		expect(upNextScrollTop(index, count, 80, 20)).toBe(80 + rowTop - 20);
	});

	it.each([
		['a file', meta('/m/x.mp3', { duration: 200 }), 200, 75.9, '-2:04'],
		['a station', meta('https://radio.example/live', { duration: null }), 0, 75.9, 'LIVE'],
		["a remote library's track, streamed with its length", meta('https://music.example/rest/stream?id=7', { duration: 200 }), 200, 75.9, '-2:04'],
		['no track', null, 0, 0, '-0:00']
	])('shows the time left of %s', (_what, track, duration, position, text) => {
		expect(mobileRemaining(track, duration, position)).toBe(text);
	});
});
