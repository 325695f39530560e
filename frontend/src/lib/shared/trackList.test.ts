// The track list's small rules: monogram initials and tint, the checkbox state, row ranges.
import { describe, expect, it } from 'vitest';
import { anchorRow, ariaChecked, artHue, clickedRows, followedRow, monogramHue, monogramInitials, rowRange, selectionState } from './trackList';

describe('monogram', () => {
	it.each([
		['AC/DC', 'AD'],
		['Björk', 'BJ'],
		['', '♪'],
		['?!…', '♪'],
		['the beatles', 'TB'],
		['éclair', 'ÉC'],
		['2Pac', '2P'],
		// decomposed, as tags written on some systems hold them: the accent is no word break
		['Bjo\u0308rk', 'BJ'],
		['O\u0301lafur Arnalds', 'ÓA'],
		// marks with no composed form, and vowel signs, belong to their letter
		['Spın̈al Tap', 'ST'],
		['हिन्दी', 'हिन्'],
		['ক্যাকটাস', 'ক্যা'],
		['\u0301 Tap', 'TA']
	])('%j gives %j', (name, initials) => expect(monogramInitials(name)).toBe(initials));

	it('puts the caller\'s blank in place of "♪" (the album grid shows a dash)', () => {
		expect([monogramInitials('?!…', '—'), monogramInitials('Kid A', '—')]).toEqual(['—', 'KA']);
	});

	it('folds the hue from 7 over the code points', () => {
		expect(monogramHue('')).toBe(7);
		expect(monogramHue('A')).toBe((7 * 31 + 65) % 360);
		expect(artHue('AB')).toBe(131);
	});
});

describe('checkbox and ranges', () => {
	it('reads all, some and none', () => {
		const sel = new Set(['a', 'b']);
		expect(selectionState(['a', 'b'], sel)).toBe('all');
		expect(selectionState(['a', 'c'], sel)).toBe('some');
		expect(selectionState(['c'], sel)).toBe('none');
		expect([ariaChecked('all'), ariaChecked('some'), ariaChecked('none')]).toEqual(['true', 'mixed', 'false']);
	});

	it('takes the rows from the anchor to the clicked one in either direction', () => {
		const rows = [...'abcdefghijk'];
		expect(rowRange(rows, 3, 10)).toEqual([...'defghijk']);
		expect(rowRange(rows, 10, 3)).toEqual([...'defghijk']);
	});

	// The list keeps its anchor when it is read anew after a scan; the rows under it move.
	it('ranges from the track clicked first, wherever the list read anew put it', () => {
		const before = [...'abcdefghijk'].map((path) => ({ path }));
		const anchor = { index: 3, path: 'd' };
		const range = (rows: { path: string }[], to: number) => rowRange(rows, anchorRow(rows, anchor), to).map((r) => r.path).join('');
		expect(range(before, 6)).toBe('defg');
		// two tracks above it gone, one added at the end
		const after = before.filter((r) => r.path !== 'a' && r.path !== 'b').concat({ path: 'l' });
		expect(anchorRow(after, anchor)).toBe(1);
		expect(range(after, 4)).toBe('defg');
		// its own track gone: no range, the click toggles only its row
		expect(anchorRow(before.filter((r) => r.path !== 'd'), anchor)).toBe(-1);
		expect(anchorRow(before, null)).toBe(-1);
	});

	// The rows go by their place: the keyboard's row left where it was after a scan stood on
	// another track, and Enter played that one.
	it.each([
		// rows now, the focused row (place and track), where it goes
		['cdefg', [1, 'd'], [1, 'd']],
		['abcdefg', [1, 'd'], [3, 'd']],
		['defg', [4, 'g'], [3, 'g']],
		// its track gone: the track now in its place, else the one before, else nothing
		['cefg', [1, 'd'], [1, 'e']],
		['cdef', [4, 'g'], [3, 'f']],
		['', [0, 'c'], null]
	] as const)('in %j the row %j goes to %j', (rows, [index, path], to) => {
		const next = followedRow([...rows].map((p) => ({ path: p })), { index, path });
		expect(next && [next.index, next.path]).toEqual(to);
	});

	it('follows an entry by the key it is made of, an album by its name and artist', () => {
		const albums = (...names: string[]) => names.map((n) => ({ name: n.split('/')[0], artist: n.split('/')[1] }));
		const key = (a: { name: string; artist: string }) => `${a.name}/${a.artist}`;
		const held = { index: 1, path: 'Hits/Y' };
		expect(followedRow(albums('Hits/X', 'Hits/W', 'Hits/Y'), held, key)).toEqual({ index: 2, path: 'Hits/Y' });
		expect(followedRow(albums('Hits/X', 'Hits/Z'), held, key)).toEqual({ index: 1, path: 'Hits/Z' });
	});

	// The queue may hold a track twice: by its path, the focus went to the other entry of it.
	it('follows an entry queued twice by the entry itself', () => {
		const [a, b, b2, c] = [{ path: 'a' }, { path: 'b' }, { path: 'b' }, { path: 'c' }];
		expect(followedRow([c, a, b, b2], { index: 2, path: b2 }, (e) => e)).toEqual({ index: 3, path: b2 });
		expect(followedRow([a, b], { index: 2, path: b2 }, (e) => e)).toEqual({ index: 1, path: b });
	});

	// A click with Ctrl or Cmd held picks a row as it does in the playlist; on a library row
	// it put the track into the playlist and started it, so picking rows by Ctrl-click built
	// up the playlist and jumped from track to track. A Shift-click on a row ranges as one on
	// its checkbox does.
	const plain = { shiftKey: false, ctrlKey: false, metaKey: false };
	it.each([
		['a plain click outside selection mode plays', plain, false, null],
		['Ctrl-click picks the row', { ...plain, ctrlKey: true }, false, 'g'],
		['Cmd-click picks the row', { ...plain, metaKey: true }, false, 'g'],
		['Shift-click ranges from the anchor', { ...plain, shiftKey: true }, false, 'defg'],
		['a plain click in selection mode picks the row alone', plain, true, 'g'],
		['Shift-click in selection mode ranges from the anchor', { ...plain, shiftKey: true }, true, 'defg'],
		['Ctrl-click in selection mode picks the row alone', { ...plain, ctrlKey: true }, true, 'g']
	])('%s', (_what, keys, picking, rows) => {
		const list = [...'abcdefghijk'].map((path) => ({ path }));
		const got = clickedRows(list, 6, { index: 3, path: 'd' }, keys, picking);
		expect(got === null ? null : got.map((r) => r.path).join('')).toBe(rows);
	});

	it('picks the clicked row alone when Shift is held without an anchor, or on the anchor itself', () => {
		const list = [...'abcd'].map((path) => ({ path }));
		const shift = { shiftKey: true, ctrlKey: false, metaKey: false };
		expect(clickedRows(list, 2, null, shift, false)?.map((r) => r.path)).toEqual(['c']);
		expect(clickedRows(list, 2, { index: 2, path: 'c' }, shift, true)?.map((r) => r.path)).toEqual(['c']);
	});
});
