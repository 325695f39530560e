// The for-you panel's touch pages: the decade and the other profile figures, the weights'
// bars, the progress figure, the filter, similar tracks of the newest path only, and the
// analysis page's poll, reset and training against the bridge.
import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { useFakeBridge, settle } from '$lib/shared/testing/fakeBridge';

const bridge = useFakeBridge();

describe('profile summary', () => {
	it.each([
		['1990s win 10 against 9', [[1994, 5], [1999, 5], [2001, 9]], 1990],
		['a tie goes to the decade met first', [[2011, 4], [1985, 4]], 2010],
		['rows without plays give none', [[1994, 0]], null],
		['no rows give none', [], null]
	])('decade: %s', async (_, rows, decade) => {
		const { topDecade } = await import('./forYouMobile');
		expect(topDecade(rows.map(([year, total_plays]) => ({ year, total_plays })))).toBe(decade);
	});

	it('writes tempo, energy, hours and decade, and a dash for each unknown figure', async () => {
		const { profileFigures } = await import('./forYouMobile');
		expect(profileFigures({ avg_bpm: 121.6, avg_energy: 0.1 }, { peak_hour: 23 }, [{ year: 1994, total_plays: 3 }])).toEqual({
			tempo: '122 BPM',
			energy: 'ruhig',
			hours: '23–00 Uhr',
			decade: '1990er'
		});
		expect(profileFigures({ avg_bpm: null, avg_energy: null }, null, [])).toEqual({ tempo: '—', energy: '—', hours: '—', decade: '—' });
		// before the first play every hour counts 0: hour 0 "wins" and is no habit at all
		expect(profileFigures(null, { peak_hour: 0, peak_weekday: 0, patterns_learned: 0 }, []).hours).toBe('—');
	});
});

describe('weights and progress', () => {
	it('draws bars against the largest finite weight, at least 1', async () => {
		const { weightRows } = await import('./forYouMobile');
		const zero = weightRows({ rating: 0, similarity: 0 });
		expect(zero.map((r) => r.bar)).toEqual(new Array(8).fill(0));
		const rows = weightRows({ similarity: 1, sequence: 2, rating: 4, frequency: Number.POSITIVE_INFINITY, completion: 0.5 });
		expect(rows.map((r) => r.key).slice(0, 5)).toEqual(['similarity', 'sequence', 'rating', 'frequency', 'completion']);
		expect(rows.slice(0, 5).map((r) => [r.value, r.bar])).toEqual([[1, 25], [2, 50], [4, 100], [0, 0], [0.5, 13]]);
	});

	it.each([
		['de', 1.75, '1,8'],
		['en', 1.75, '1.8'],
		['de', 2.5, '2,5'],
		['de', 1234.56, '1.234,6'],
		['en', 1234.56, '1,234.6'],
		// a small negative weight is no "-0,0"
		['de', -0.04, '0,0'],
		['en', -0.3, '-0.3'],
		['en', Number.NaN, '0.0']
	] as const)('writes a weight in %s: %d', async (language, value, text) => {
		const { weightText } = await import('./forYouMobile');
		expect(weightText(value, language)).toBe(text);
	});

	it.each([
		[{ done: 3, total: 8 }, 38],
		[{ done: 0, total: 0 }, 0],
		[{ done: 12, total: 10 }, 100],
		// A track that failed has been dealt with too: a run of files that all fail moves on.
		[{ done: 0, failed: 4, total: 8 }, 50],
		[{ done: 5, failed: 3, total: 8 }, 100]
	])('progress of %o is %i %', async (e, p) => {
		const { progressPercent } = await import('./forYouMobile');
		expect(progressPercent({ running: true, failed: 0, coverage: 0, ...e })).toBe(p);
	});
});

describe('filter', () => {
	it('matches title, artist, the translated reason or the path, ignoring case and blanks', async () => {
		const { filterRecommendations } = await import('./forYouMobile');
		const rec = (track_path: string, title: string | null, artist: string | null, reason: string) =>
			({ track_path, title, artist, reason, score: 0, confidence: 0, plays: 0, rating: null, year: null, genre: null });
		const list = [rec('/m/one.mp3', 'Blue', 'Ann', 'Passt zur Uhrzeit'), rec('/m/two.mp3', null, 'Bob', 'Oft gehört'), rec('/x/Three.flac', 'Red', null, '')];
		const reason = (r: string) => (r === 'Passt zur Uhrzeit' ? 'Fits the time of day' : r);
		const paths = (q: string) => filterRecommendations(list, q, reason).map((r) => r.track_path);
		expect(paths('  ')).toHaveLength(3);
		expect(paths(' BLUE ')).toEqual(['/m/one.mp3']);
		expect(paths('time of day')).toEqual(['/m/one.mp3']);
		expect(paths('uhrzeit')).toEqual([]);
		expect(paths('bob')).toEqual(['/m/two.mp3']);
		expect(paths('three')).toEqual(['/x/Three.flac']);
	});

	it('finds a folder saved decomposed, as a Mac writes it, by the letter typed', async () => {
		const { filterRecommendations } = await import('./forYouMobile');
		const rec = (track_path: string) => ({ track_path, title: null, artist: null, reason: '', score: 0, confidence: 0, plays: 0, rating: null, year: null, genre: null });
		const list = [rec('/m/Bjo\u0308rk/Jo\u0301ga.flac'), rec('/m/Bjork.flac')];
		expect(filterRecommendations(list, 'BJÖRK', (r) => r).map((r) => r.track_path)).toEqual(['/m/Bjo\u0308rk/Jo\u0301ga.flac']);
	});
});

describe('similar tracks', () => {
	it('keeps the answer of the newest path and empties the list on a failure, saying why, or without a path', async () => {
		const { createSimilarList } = await import('./forYouMobile');
		const answers = new Map<string, (v: unknown) => void>();
		const find = (path: string) => new Promise<never>((resolve, reject) => answers.set(path, (v) => (v instanceof Error ? reject(v) : resolve(v as never))));
		const s = createSimilarList(find);
		const first = s.request('/a');
		const second = s.request('/b');
		answers.get('/b')!([{ path: '/b1', title: null, artist: null, album: null, score: 0.5 }]);
		answers.get('/a')!([{ path: '/a1', title: null, artist: null, album: null, score: 0.9 }]);
		await Promise.all([first, second]);
		expect(get(s.state)).toMatchObject({ path: '/b', loading: false, list: [{ path: '/b1' }] });
		const failing = s.request('/c');
		answers.get('/c')!(new Error('index gone'));
		await failing;
		// not the empty answer, whose text says the track is not analysed yet
		expect(get(s.state)).toMatchObject({ path: '/c', loading: false, list: [], error: 'index gone' });
		const again = s.request('/c');
		answers.get('/c')!([]);
		await again;
		expect(get(s.state)).toMatchObject({ path: '/c', list: [], error: null });
		await s.request(null);
		expect(get(s.state)).toEqual({ path: null, loading: false, list: [], error: null });
	});

	// The page's empty text sends the user to the analysis; back from it (or from hiding a
	// track under "Empfehlungen"), the same playing track's list is read again.
	it('reads the list again each time the page is chosen, and while it is open only for another track', async () => {
		const { createSimilarList } = await import('./forYouMobile');
		let analysed = false;
		const asked: string[] = [];
		const find = async (path: string) => {
			asked.push(path);
			return analysed ? [{ path: `${path}-near`, title: null, artist: null, album: null, score: 0.7 }] : [];
		};
		const s = createSimilarList(find);
		await s.show('/a');
		expect(get(s.state).list).toEqual([]);
		analysed = true;
		await s.show('/a');
		expect(get(s.state).list.map((e) => e.path)).toEqual(['/a-near']);
		await s.follow('/a');
		await s.follow('/b');
		await s.follow('/b');
		expect(asked).toEqual(['/a', '/a', '/b']);
		await s.show(null);
		expect(get(s.state)).toEqual({ path: null, loading: false, list: [], error: null });
	});
});

describe('analysis page', () => {
	const fakeTimers = () => {
		const timers: (() => void)[] = [];
		return { timers, deps: { setRepeat: (fn: () => void) => timers.push(fn), clearRepeat: (id: unknown) => void (timers[(id as number) - 1] = () => {}) } };
	};

	it('follows a running analysis until it ends, then loads the new features once', async () => {
		let status = { running: true, total: 4, done: 1, failed: 0, coverage: 7 };
		bridge.on('get_extraction_status', () => status);
		bridge.on('get_scoring_weights', () => ({ rating: 2.5, time: 1.5 }));
		bridge.on('reload_feature_store', () => null);
		const { createAnalysis } = await import('./forYouMobile');
		const { timers, deps } = fakeTimers();
		const a = createAnalysis(deps);
		await a.start();
		expect(timers).toHaveLength(1);
		expect(get(a.state).weights).toEqual({ rating: 2.5, time: 1.5 });
		// a run under way as the page opens is no news to a screen reader; its end is
		expect(get(a.state).said).toBeNull();
		status = { ...status, running: false, done: 4, coverage: 10 };
		timers[0]();
		await settle();
		timers[0]();
		await settle();
		expect(get(a.state).extraction).toMatchObject({ running: false, coverage: 10 });
		expect(bridge.callsOf('reload_feature_store')).toHaveLength(1);
		const { translate } = await import('$lib/shared/i18n');
		const said = get(a.state).said;
		expect(said && translate(said.key, said.params)).toBe('10 Tracks analysiert');
	});

	// "Training fertig: …", "Gewichte zurückgesetzt." and their failures stood on the page
	// unheard: the line came with its first message, and was no status at all.
	it('says how a reset or a training went in a status line that is there before its first message', async () => {
		const { render } = await import('svelte/server');
		const { default: View } = await import('$lib/components/recommendations/ForYouMobile.svelte');
		const props = { tab: 'ana' as const, list: [], predictionStats: null, onChoose() {}, onDismiss() {}, onQueueAll() {} };
		const body = render(View, { props }).body.replace(/<!--[^>]*-->/g, '');
		expect(body).toMatch(/Aus Hörverlauf lernen<\/button>\s*<p class="message[^"]*" role="status"><\/p>/);
	});

	// The bar of a running analysis was drawn only: a screen reader found no progress in it.
	it('shows a running analysis on a progress bar with its value', async () => {
		bridge.on('get_extraction_status', () => ({ running: true, total: 8, done: 2, failed: 0, coverage: 0 }));
		bridge.on('get_scoring_weights', () => null);
		vi.resetModules();
		const { createAnalysis } = await import('./forYouMobile');
		const a = createAnalysis(fakeTimers().deps);
		await a.start();
		vi.doMock('./forYouMobile', async (original) => ({ ...(await original<typeof import('./forYouMobile')>()), createAnalysis: () => a }));
		try {
			const { render } = await import('svelte/server');
			const { default: View } = await import('$lib/components/recommendations/ForYouMobile.svelte');
			const props = { tab: 'ana' as const, list: [], predictionStats: null, onChoose() {}, onDismiss() {}, onQueueAll() {} };
			const bar = render(View, { props }).body.match(/<span class="bar[^"]*"[^>]*>/)?.[0] ?? '';
			expect(bar).toMatch(/role="progressbar"/);
			expect(bar).toMatch(/aria-label="Analyse"/);
			expect(bar).toMatch(/aria-valuenow="25"/);
		} finally {
			vi.doUnmock('./forYouMobile');
			vi.resetModules();
		}
	});

	it('takes weights only as an object with a rating, and reports reset and training', async () => {
		bridge.on('get_extraction_status', () => ({ running: false, total: 0, done: 0, failed: 0, coverage: 0 }));
		bridge.on('get_scoring_weights', () => ({ time: 1 }));
		bridge.on('reset_scoring_weights', () => {
			throw 'Failed to reset weights: locked';
		});
		bridge.on('train_scoring_weights', () => ({ samples: 321, positive: 100, accuracy: 0.8666, weights: { rating: 3, time: 1 } }));
		const { createAnalysis } = await import('./forYouMobile');
		const a = createAnalysis(fakeTimers().deps);
		await a.start();
		expect(get(a.state).weights).toBeNull();
		await a.reset();
		expect(get(a.state).message).toBe('Reset fehlgeschlagen: Failed to reset weights: locked');
		const training = a.train();
		expect(get(a.state).training).toBe(true);
		await a.train(); // a second press while training sends nothing
		await training;
		expect(bridge.callsOf('train_scoring_weights')).toHaveLength(1);
		expect(get(a.state)).toMatchObject({ training: false, weights: { rating: 3, time: 1 }, message: 'Training fertig: 321 Samples, Genauigkeit 87 %.' });
	});

	it.each([
		['a reset', 'reset_scoring_weights', { rating: 1, time: 1 }, (a: { reset(): Promise<void> }) => a.reset()],
		['a training', 'train_scoring_weights', { samples: 50, accuracy: 0.5, weights: { rating: 4, time: 2 } }, (a: { train(): Promise<void> }) => a.train()]
	] as const)('keeps the weights of %s over those the page read as it opened, when that read answers last', async (_what, cmd, answer, act) => {
		bridge.on('get_extraction_status', () => ({ running: false, total: 0, done: 0, failed: 0, coverage: 0 }));
		let read: (v: unknown) => void = () => {};
		bridge.on('get_scoring_weights', () => new Promise((r) => (read = r)));
		bridge.on(cmd, () => answer);
		const { createAnalysis } = await import('./forYouMobile');
		const a = createAnalysis(fakeTimers().deps);
		const opening = a.start();
		await vi.waitFor(() => expect(bridge.callsOf('get_scoring_weights')).toHaveLength(1));
		await act(a);
		const shown = get(a.state).weights;
		expect(shown).toMatchObject({ rating: expect.any(Number) });
		read({ rating: 9, time: 9 });
		await opening;
		expect(get(a.state).weights).toEqual(shown);
	});

	it('starts an analysis with one poll, or cancels a running one', async () => {
		let running = false;
		bridge.on('get_extraction_status', () => ({ running, total: 2, done: 0, failed: 0, coverage: 0 }));
		bridge.on('get_scoring_weights', () => null);
		bridge.on('extract_all_features', () => void (running = true));
		bridge.on('cancel_extraction', () => null);
		const { createAnalysis } = await import('./forYouMobile');
		const { timers, deps } = fakeTimers();
		const a = createAnalysis(deps);
		await a.start();
		await a.toggle();
		expect(bridge.callsOf('extract_all_features')).toEqual([{ force: false }]);
		expect(timers).toHaveLength(1);
		await a.toggle();
		expect(bridge.callsOf('cancel_extraction')).toHaveLength(1);
		expect(timers).toHaveLength(1);
	});

	it('a second tap while the start waits for its answer sends nothing', async () => {
		let answer: () => void = () => {};
		let running = false;
		bridge.on('get_extraction_status', () => ({ running, total: 3, done: 0, failed: 0, coverage: 0 }));
		bridge.on('get_scoring_weights', () => null);
		bridge.on('extract_all_features', () => {
			if (running) throw 'Analyse läuft bereits';
			running = true;
			return new Promise<null>((resolve) => (answer = () => resolve(null)));
		});
		const { createAnalysis } = await import('./forYouMobile');
		const { timers, deps } = fakeTimers();
		const a = createAnalysis(deps);
		await a.start();
		const first = a.toggle();
		await settle();
		expect(get(a.state).starting).toBe(true);
		await a.toggle();
		answer();
		await first;
		expect(bridge.callsOf('extract_all_features')).toHaveLength(1);
		expect(get(a.state)).toMatchObject({ message: null, starting: false, extraction: { running: true } });
		expect(timers).toHaveLength(1);
	});

	// Started on the desktop after this page opened: the refused start shows that run, and the
	// next tap stops it instead of asking to start once more.
	it('follows the run that a refused start found under way', async () => {
		let running = false;
		bridge.on('get_extraction_status', () => ({ running, total: 5, done: 2, failed: 0, coverage: 2 }));
		bridge.on('get_scoring_weights', () => null);
		bridge.on('cancel_extraction', () => null);
		const { createAnalysis } = await import('./forYouMobile');
		const { timers, deps } = fakeTimers();
		const a = createAnalysis(deps);
		await a.start();
		expect(timers).toHaveLength(0);
		running = true;
		bridge.on('extract_all_features', () => {
			throw 'Analyse läuft bereits';
		});
		await a.toggle();
		expect(get(a.state)).toMatchObject({ message: 'Analyse: Analyse läuft bereits', extraction: { running: true, done: 2 } });
		expect(timers).toHaveLength(1);
		await a.toggle();
		expect(bridge.callsOf('cancel_extraction')).toHaveLength(1);
		expect(bridge.callsOf('extract_all_features')).toHaveLength(1);
	});
});

describe('the similar page on a phone', () => {
	it.each([
		['an artist', ' Aurora ', 'Aurora · nach Klang, Tempo und Hörfolge'],
		['an artist of only invisible marks', '\u200b\ufeff', 'nach Klang, Tempo und Hörfolge']
	])('the line under the playing track, given %s, names it without an empty name before the dot', async (_, artist, line) => {
		vi.resetModules();
		const { readable } = await import('svelte/store');
		const { meta } = await import('$lib/shared/testing/tracks');
		vi.doMock('$lib/player/playerStore', async (original) => ({
			...(await original<typeof import('$lib/player/playerStore')>()),
			currentTrack: readable(meta('/m/Nordlicht.flac', { title: 'Nordlicht', artist }))
		}));
		try {
			const { render } = await import('svelte/server');
			const { default: View } = await import('$lib/components/recommendations/ForYouMobile.svelte');
			const props = { tab: 'sim' as const, list: [], predictionStats: null, onChoose() {}, onDismiss() {}, onQueueAll() {} };
			const body = render(View, { props }).body.replace(/<!--[^>]*-->/g, '');
			const card = body.match(/<div class="card seed[^"]*">(.*?)<button/s)?.[1] ?? '';
			expect([...card.matchAll(/<small[^>]*>(.*?)<\/small>/g)].map((m) => m[1])).toEqual(['Ähnlich zu', line]);
		} finally {
			vi.doUnmock('$lib/player/playerStore');
			vi.resetModules();
		}
	});
});
