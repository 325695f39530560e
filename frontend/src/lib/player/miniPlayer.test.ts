import { describe, expect, it } from 'vitest';
import { miniTime, miniTitle, progressPercent } from '$lib/player/miniPlayer';

describe('mini player', () => {
	it('names what it shows', () => {
		expect(miniTitle({ artist: null, title: '' })).toBe('Unknown — Unknown');
		expect(miniTitle({ artist: 'A', title: 'T' })).toBe('A — T');
		// a tag of only blanks or invisible marks names nothing
		expect(miniTitle({ artist: ' \u200b', title: '\ufeff\u200f' })).toBe('Unknown — Unknown');
		expect(miniTitle({ artist: ' Aurora ', title: '\u2060' })).toBe('Aurora — Unknown');
		expect(miniTitle(null)).toBeNull();
		expect([miniTime(undefined), miniTime(NaN), miniTime(0), miniTime(187)]).toEqual(['--:--', '--:--', '00:00', '03:07']);
		expect([progressPercent(30, 120), progressPercent(5, 0)]).toEqual([25, 0]);
	});
});
