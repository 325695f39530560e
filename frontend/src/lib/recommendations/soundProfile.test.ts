// The sound profile's texts and drawing: durations, value words, the key wheel, the
// timeline bars, personas, and each read failing alone.
import { describe, expect, it } from 'vitest';
import { useFakeBridge } from '$lib/shared/testing/fakeBridge';

const bridge = useFakeBridge();

describe('sound profile', () => {
	it.each([
		['hours', 0.5, '30 Min'],
		['hours', 9.96, '10,0 Std'],
		['hours', 2.5, '2,5 Std'],
		['hours', 1234.4, '1.234 Std'],
		['hours', 12.4, '12 Std'],
		// What rounds up to the next unit is written in that unit.
		['hours', 0.99, '59 Min'],
		['hours', 0.995, '1,0 Std'],
		['seconds', 59.4, '59 s'],
		['seconds', 59.6, '1 Min'],
		['seconds', 60, '1 Min'],
		['minutes', 0.5, '—'],
		['minutes', 60, '1h 0m'],
		['minutes', 135, '2h 15m'],
		['minutes', 59.7, '1h 0m'],
		['minutes', 119.7, '2h 0m']
	])('%s %d reads "%s"', async (kind, value, text) => {
		const p = await import('./soundProfile');
		const f = { hours: p.hoursText, seconds: p.secondsText, minutes: p.minutesText }[kind]!;
		expect(f(value)).toBe(text);
	});

	it('writes hours and counts with the language\'s separators', async () => {
		const { countText, hoursText } = await import('./soundProfile');
		const { lang } = await import('$lib/shared/i18n');
		lang.set('en');
		try {
			expect([hoursText(2.5, 'en'), hoursText(9.96, 'en'), hoursText(1234.4, 'en'), countText(12345, 'en')]).toEqual(['2.5 h', '10.0 h', '1,234 h', '12,345']);
		} finally {
			lang.set('de');
		}
		expect(countText(12345, 'de')).toBe('12.345');
	});

	// A large library's counts beside the milestones' grouped ones read "12345" in German and
	// English alike, and the singular still follows the count.
	it.each([
		['de', { sample_count: 12345, unanalyzed_count: 187654 }, 'Aus 12.345 analysierten Tracks · 187.654 noch ohne Analyse'],
		['en', { sample_count: 12345, unanalyzed_count: 187654 }, 'From 12,345 analysed tracks · 187,654 not analysed yet'],
		['de', { sample_count: 1, unanalyzed_count: 0 }, 'Aus 1 analysierten Track'],
		['en', { sample_count: 1, unanalyzed_count: 1 }, 'From 1 analysed track · 1 not analysed yet']
	] as const)('writes the sound DNA hint in %s for %o', async (language, dna, text) => {
		const { dnaHint } = await import('./soundProfile');
		expect(dnaHint(dna, language)).toBe(text);
	});

	it.each([
		['artist and title', { artist: ' Adele ', title: ' Hello ' }, 'Adele · Hello'],
		['no artist', { artist: null, title: 'Hello' }, 'Hello'],
		['an artist of invisible marks', { artist: '\u200b\ufeff', title: 'Hello' }, 'Hello'],
		['no title', { artist: 'Adele', title: null }, 'Adele · —'],
		['a title of only blanks', { artist: 'Adele', title: ' \u200b ' }, 'Adele · —']
	])('names a returning favourite of %s', async (_name, tags, name) => {
		const { favouriteName } = await import('./soundProfile');
		expect(favouriteName(tags)).toBe(name);
	});

	it('groups the timeline\'s plays, the favourites\' gaps and the trend\'s counts', async () => {
		const { gapText, playsText, trendText } = await import('./soundProfile');
		expect([playsText(1, 'de'), playsText(1234, 'de'), playsText(1234, 'en'), playsText(1, 'en')]).toEqual(['1 Play', '1.234 Plays', '1,234 plays', '1 play']);
		expect([gapText(1, 'de'), gapText(1096, 'de'), gapText(1096, 'en'), gapText(1, 'en')]).toEqual(['nach 1 Tag', 'nach 1.096 Tagen', 'after 1,096 days', 'after 1 day']);
		expect([trendText(1500, 20, 'de'), trendText(1500, 20, 'en')]).toEqual(['1.500× diese Woche, 20× in der Vorwoche', '1,500× this week, 20× the week before']);
	});

	// The view asks in the language it shows, and is drawn again when it changes: a text read
	// in the store's language at call time stayed in the old one (a failure note until the
	// next load, the hours' unit beside a number written the new way).
	it('writes each text in the language asked for, whichever the store holds', async () => {
		const { emptyListNote, failureNote, hoursText } = await import('./soundProfile');
		const { lang } = await import('$lib/shared/i18n');
		lang.set('de');
		expect([hoursText(2.5, 'en'), hoursText(0.5, 'en'), emptyListNote(undefined, 'en'), failureNote('Sender nicht erreichbar', 'en')]).toEqual([
			'2.5 h',
			'30 min',
			'Not enough data yet',
			'Loading failed: Station unreachable'
		]);
		lang.set('en');
		try {
			expect([hoursText(2.5, 'de'), emptyListNote('x', 'de')]).toEqual(['2,5 Std', 'Laden fehlgeschlagen: x']);
		} finally {
			lang.set('de');
		}
	});

	// The longest session's tile reads nothing of the language itself: asked in the store's
	// language at call time, it kept "45 Min" after a switch to English.
	it('writes session and timeline durations in the language asked for, whichever the store holds', async () => {
		const { minutesText, secondsText } = await import('./soundProfile');
		const { lang } = await import('$lib/shared/i18n');
		lang.set('de');
		expect([secondsText(45 * 60, 'en'), minutesText(12, 'en'), minutesText(135, 'en'), secondsText(30, 'en')]).toEqual(['45 min', '12 min', '2h 15m', '30 s']);
		lang.set('en');
		try {
			expect([secondsText(45 * 60, 'de'), minutesText(12, 'de')]).toEqual(['45 Min', '12 Min']);
		} finally {
			lang.set('de');
		}
	});

	it('writes the habits of the prediction statistics, and none before the first play', async () => {
		const { listeningHabits } = await import('./soundProfile');
		expect(listeningHabits({ peak_hour: 7, peak_weekday: 6, avg_session_length: 41.6, patterns_learned: 9 })).toEqual({ time: '07:00', day: 'Sonntag', session: '42 Min' });
		expect(listeningHabits({ peak_hour: 7, peak_weekday: 9 })).toEqual({ time: '07:00', day: '', session: '0 Min' });
		// every hour and weekday counts 0, so hour 0 and Monday "win": no habit at all
		expect(listeningHabits({ peak_hour: 0, peak_weekday: 0, avg_session_length: 0, patterns_learned: 0 })).toBeNull();
		expect(listeningHabits(null)).toBeNull();
	});

	it('names tempo, energy and timbre by their bounds, and unknown personas "Unbekannt"', async () => {
		const { tempoWord, energyWord, timbreWord, persona } = await import('./soundProfile');
		expect([79.9, 80, 100, 120, 140].map(tempoWord)).toEqual(['langsam', 'mittel-ruhig', 'mittel@@tempo', 'flott', 'schnell']);
		expect([0.07, 0.08, 0.15, 0.22, 0.3].map(energyWord)).toEqual(['sehr ruhig', 'ruhig', 'ausgewogen', 'energetisch', 'sehr energetisch']);
		expect([1199, 1200, 1800, 2500].map(timbreWord)).toEqual(['warm / dunkel', 'mittel@@klang', 'hell', 'sehr hell / hoch']);
		expect([persona('NightOwl').name, persona('Robot')]).toEqual(['Nachteule', { name: 'Unbekannt', description: '' }]);
	});

	it('draws the key wheel from the top, clockwise, each segment scaled to the largest', async () => {
		const { keyWheel } = await import('./soundProfile');
		const flat = keyWheel(new Array(12).fill(0), null);
		expect(flat).toHaveLength(12);
		for (const seg of flat) expect(seg.path).toMatch(/ A 20\.00 20\.00 0 0 1 /);
		const wheel = keyWheel([0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1], 9);
		expect(wheel[0].path.startsWith('M 70.00 50.00 L 70.00 50.00')).toBe(true);
		expect(wheel[9].path).toContain('A 55.00 55.00');
		expect(wheel[11].path).toContain('A 37.50 37.50');
		expect(wheel.filter((s) => s.dominant).map((s) => s.label.text)).toEqual(['A']);
	});

	it('names the key wheel with its dominant key, which is drawn only in its centre', async () => {
		const { keyWheelName } = await import('./soundProfile');
		const { translate, lang } = await import('$lib/shared/i18n');
		const cases: [unknown, string, string][] = [
			['A#', 'Tonarten-Verteilung, dominante Tonart: A#', 'Key distribution, dominant key: A#'],
			[' C ', 'Tonarten-Verteilung, dominante Tonart: C', 'Key distribution, dominant key: C'],
			['', 'Tonarten-Verteilung', 'Key distribution'],
			[null, 'Tonarten-Verteilung', 'Key distribution']
		];
		for (const [name, de, en] of cases) {
			lang.set('de');
			expect(translate(...keyWheelName(name))).toBe(de);
			lang.set('en');
			expect(translate(...keyWheelName(name))).toBe(en);
		}
		lang.set('de');
	});

	it('gives the timeline one Tab stop: the day last focused, else the picked one, else the latest', async () => {
		const { dayTabStop } = await import('./soundProfile');
		const cases: [number, number, number | null, number][] = [
			[90, -1, null, 89],
			[90, 10, null, 10],
			[90, 10, 42, 42],
			// a focus left from a longer timeline, read again with fewer days
			[30, 5, 80, 5],
			[30, -1, 80, 29]
		];
		for (const [count, picked, focused, want] of cases) expect(dayTabStop(count, picked, focused)).toBe(want);
	});

	it('keeps timeline bars at least 2 % and scales to the busiest day', async () => {
		const { timelineHeights, dayText } = await import('./soundProfile');
		expect(timelineHeights([0, 0])).toEqual([2, 2]);
		expect(timelineHeights([10, 40, 0.5])).toEqual([25, 100, 2]);
		expect(dayText('2026-12-09', 'de')).toBe('09.12.');
		// English reads the day in its own form, not the German one
		expect(dayText('2026-12-09', 'en')).toBe('09/12');
		expect(dayText('2026-01-31', 'en')).toBe('31/01');
	});

	it('reads all six at once, each failure emptying only its own part', async () => {
		bridge.on('profile_get_sound_dna', () => ({ sample_count: 3 }));
		bridge.on('profile_get_milestones', () => {
			throw 'locked';
		});
		bridge.on('profile_get_timeline', () => ({ days: [] }));
		bridge.on('profile_get_trending_artist', () => null);
		bridge.on('get_top_artists', () => [{ artist: 'A', total_plays: 2 }]);
		const { loadSoundProfile } = await import('./soundProfile');
		const p = await loadSoundProfile();
		expect(p).toEqual({ dna: { sample_count: 3 }, milestones: null, timeline: { days: [] }, trending: null, topArtists: [{ artist: 'A', total_plays: 2 }], topAlbums: [], failed: { milestones: 'locked', topAlbums: 'no fake for get_top_albums' } });
		expect(bridge.callsOf('profile_get_timeline')).toEqual([{ days: 90 }]);
		expect(bridge.callsOf('get_top_albums')).toEqual([{ limit: 5 }]);
	});

	// A store that cannot be read is no store without plays: the parts it leaves empty say
	// why, and an empty top list only claims "not enough data" when it was read.
	it('tells a failed read from an empty history', async () => {
		for (const command of ['profile_get_sound_dna', 'profile_get_milestones', 'profile_get_timeline', 'get_top_artists']) {
			bridge.on(command, () => {
				throw 'lock poisoned';
			});
		}
		bridge.on('profile_get_trending_artist', () => null);
		bridge.on('get_top_albums', () => []);
		const { emptyListNote, failureNote, loadSoundProfile } = await import('./soundProfile');
		const p = await loadSoundProfile();
		expect(p.failed).toEqual({ dna: 'lock poisoned', milestones: 'lock poisoned', timeline: 'lock poisoned', topArtists: 'lock poisoned' });
		expect(emptyListNote(p.failed.topAlbums)).toBe('Noch nicht genug Daten');
		expect(emptyListNote(p.failed.topArtists)).toBe('Laden fehlgeschlagen: lock poisoned');
		expect(failureNote('lock poisoned')).toBe('Laden fehlgeschlagen: lock poisoned');
		const { lang } = await import('$lib/shared/i18n');
		lang.set('en');
		try {
			expect(emptyListNote(undefined)).toBe('Not enough data yet');
			expect(failureNote('lock poisoned')).toMatch(/^Loading failed: /);
		} finally {
			lang.set('de');
		}
	});
});
