import { describe, expect, it, vi } from 'vitest';
import { miniBack, miniTime, miniTitle, progressPercent } from '$lib/player/miniPlayer';

describe('mini player', () => {
	it.each([
		[3.5, 'restart'],
		[3, 'previous'],
		[2, 'previous']
	])('"Zurück" at %s s goes to the %s', async (pos, what) => {
		const t = { seekTo: vi.fn(async () => {}), playPrevious: vi.fn(async () => true) };
		await miniBack(pos, t);
		expect(t.seekTo.mock.calls).toEqual(what === 'restart' ? [[0]] : []);
		expect(t.playPrevious).toHaveBeenCalledTimes(what === 'restart' ? 0 : 1);
	});

	it('names what it shows', () => {
		expect(miniTitle({ artist: null, title: '' })).toBe('Unknown — Unknown');
		expect(miniTitle({ artist: 'A', title: 'T' })).toBe('A — T');
		expect(miniTitle(null)).toBeNull();
		expect([miniTime(undefined), miniTime(NaN), miniTime(0), miniTime(187)]).toEqual(['--:--', '--:--', '00:00', '03:07']);
		expect([progressPercent(30, 120), progressPercent(5, 0)]).toEqual([25, 0]);
	});
});
