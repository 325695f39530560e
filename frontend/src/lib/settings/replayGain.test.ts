import { describe, expect, it } from 'vitest';

import { replayGainModeOf } from './replayGain';

describe('the ReplayGain mode the audio settings show', () => {
	it('is the mode the engine answers, also when it is off', () => {
		const cases: [unknown, string][] = [
			[{ mode: 'off' }, 'off'],
			[{ mode: 'album' }, 'album'],
			[{ mode: 'Track' }, 'track'],
			['ALBUM', 'album'],
			[null, 'track'],
			[{}, 'track'],
			[{ mode: '' }, 'track'],
			[{ mode: 3 }, 'track'],
			[[], 'track']
		];
		for (const [answer, shown] of cases) expect(replayGainModeOf(answer), JSON.stringify(answer)).toBe(shown);
	});
});
