// The statistics panel's figures: heatmap levels and bar scaling, the listening-time text,
// the refresh after a burst, the newest period answer winning, and the report's states.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';

let bridge: FakeBridge;
beforeEach(() => {
	bridge = installFakeBridge();
	vi.spyOn(console, 'error').mockImplementation(() => {});
	bridge.on('library_get_stats', () => ({ track_count: 1234, artist_count: 5 }));
	bridge.on('get_global_stats', () => ({ total_plays: 42, total_listening_time: 7300 }));
	bridge.on('get_listening_heatmap', () => Array.from({ length: 7 }, (_, d) => Array.from({ length: 24 }, (_, h) => (d === 0 && h < 4 ? h : 0))));
	bridge.on('get_daily_play_counts', () => Array.from({ length: 30 }, (_, i) => i));
	bridge.on('get_top_tracks_last_n_days', ({ days }) => [{ path: `/t${days}`, title: 'T', artist: 'A', play_count: 3 }]);
	bridge.on('get_top_artists_last_n_days', ({ days }) => [{ artist: `A${days}`, plays: 3 }]);
	for (const c of ['get_genre_stats', 'get_year_stats', 'get_most_skipped', 'get_quality_stats']) bridge.on(c, () => []);
	bridge.on('get_weekday_stats', () => [1, 2, 3, 4, 5, 6, 7]);
	bridge.on('get_hourly_stats', () => new Array(24).fill(1));
	bridge.on('get_time_of_day_stats', () => [1, 2, 3, 4]);
	bridge.on('get_discovery_stats', () => null);
	bridge.on('report_status', () => ({ latest_path: null }));
	bridge.on('get_extraction_status', () => ({ running: false, total: 0, done: 0, failed: 0, coverage: 9 }));
});
afterEach(() => {
	vi.useRealTimers();
	bridge.uninstall();
	vi.restoreAllMocks();
});

describe('display arithmetic', () => {
	it.each([
		['largest 1: every non-empty cell is level 3', [0, 1, 1], [0, 3, 3]],
		['2 of 3 (0.667) is 3, 1 of 3 (0.333) is 2', [3, 2, 1, 0], [3, 3, 2, 0]],
		['below a third is 1', [100, 32, 33, 66, 65], [3, 1, 2, 3, 2]],
		['all zero stays 0', [0, 0], [0, 0]]
	])('heatmap: %s', async (_, counts, levels) => {
		const { heatmapLevels } = await import('./statistics');
		expect(heatmapLevels([counts])).toEqual([levels]);
	});

	it.each([
		[0, '—'],
		[59, '—'],
		[60, '1 min'],
		[3599, '59 min'],
		[3600, '1h'],
		[7300, '2h']
	])('listening time %i s reads %s', async (seconds, text) => {
		const { listeningTimeText } = await import('./statistics');
		expect(listeningTimeText(seconds)).toBe(text);
	});

	// Years of listening: the hours grouped as each language writes a count.
	it.each([
		['de', 4_442_400, '1.234h'],
		['en', 4_442_400, '1,234h'],
		['de', 3_600 * 999, '999h'],
		['en', 60, '1 min']
	] as const)('listening time in %s of %i s reads %s', async (language, seconds, text) => {
		const { listeningTimeText } = await import('./statistics');
		expect(listeningTimeText(seconds, language)).toBe(text);
	});

	it('scales each list against its own largest value, at least 1', async () => {
		const { scaleOf, barPercent } = await import('./statistics');
		expect(scaleOf([0, 0, 0])).toBe(1);
		expect(barPercent(0, scaleOf([0, 0]))).toBe(0);
		expect([2, 4, 8].map((v) => barPercent(v, scaleOf([2, 4, 8])))).toEqual([25, 50, 100]);
		const { chartConfig } = await import('./statsCharts');
		const colours = { bar: '#f00', text: '#0f0', grid: '#00f', font: "'Inter', sans-serif" };
		expect(chartConfig('column', ['a'], [0, 0], colours, true).options?.scales?.y?.max).toBe(1);
		const bars = chartConfig('bar', ['a', 'b'], [3, 12], colours, true);
		expect([bars.options?.indexAxis, bars.options?.scales?.x?.max]).toEqual(['y', 12]);
		// the labels in the page's font, not the library's system default
		expect((bars.options?.scales?.y?.ticks as { font?: { family?: string } })?.font?.family).toBe("'Inter', sans-serif");
	});

	it('names every hour column though its axis writes only every sixth hour', async () => {
		const { chartConfig } = await import('./statsCharts');
		const colours = { bar: '#f00', text: '#0f0', grid: '#00f', font: 'sans-serif' };
		const hours = Array.from({ length: 24 }, (_, h) => String(h));
		const columns = chartConfig('column', hours, new Array(24).fill(1), colours, true, 1, 6);
		// the tooltip and the text beside the canvas take the data's labels: each names its hour
		expect(columns.data.labels).toEqual(hours);
		const tick = (columns.options?.scales?.x?.ticks as { callback: (v: unknown, i: number) => string }).callback;
		expect([0, 1, 6, 7, 18, 23].map((i) => tick(i, i))).toEqual(['0', '', '6', '', '18', '']);
	});

	it('shortens a long bar label at its end, keeping its rank, and leaves short ones whole', async () => {
		const { chartConfig, shortLabel, BAR_LABEL_MAX } = await import('./statsCharts');
		const colours = { bar: '#f00', text: '#0f0', grid: '#00f', font: 'sans-serif' };
		const long = `#1 ${'Überlang'.repeat(25)} · Künstlerin`;
		const bars = chartConfig('bar', [long, '#2 Kurz · B'], [3, 2], colours, true);
		const tick = (bars.options?.scales?.y?.ticks as { callback: (v: unknown, i: number) => string }).callback;
		expect(tick(0, 0).startsWith('#1 Überlang')).toBe(true);
		expect(Array.from(tick(0, 0))).toHaveLength(BAR_LABEL_MAX);
		expect(tick(1, 1)).toBe('#2 Kurz · B');
		// the data keep the whole label for the tooltip
		expect(bars.data.labels?.[0]).toBe(long);
		expect(shortLabel('😀'.repeat(40), 5)).toBe('😀😀😀😀…');
		// a character the eye reads as one (a flag, a family, a letter and its accent) stays whole
		expect(shortLabel('🇩🇪'.repeat(10), 5)).toBe('🇩🇪'.repeat(4) + '…');
		expect(shortLabel('👨‍👩‍👧 Family', 3)).toBe('👨‍👩‍👧…');
		expect(shortLabel('#1 Bjo\u0308rk', 7)).toBe('#1 Bjo\u0308…');
	});

	const rect = (top: number, bottom: number) => ({ top, bottom }) as DOMRectReadOnly;
	it.each([
		['inside the view', rect(150, 200), rect(100, 400), true],
		['below, within the margin', rect(590, 650), rect(100, 400), true],
		['below, beyond the margin', rect(610, 650), rect(100, 400), false],
		['above, within the margin', rect(-150, -100), rect(100, 400), true],
		['above, beyond the margin', rect(-200, -101), rect(100, 400), false],
		['no view: the window, within the margin', rect(1100, 1150), null, true],
		['no view: the window, beyond it', rect(1250, 1300), null, false]
	])('a chart box %s is near its view: %s', async (_, box, view, near) => {
		const { nearView } = await import('./statsCharts');
		expect(nearView(box, view, 1000, 200)).toBe(near);
	});

	it('reads the theme colours once per document and theme, again after a theme change', async () => {
		const { chartColours } = await import('./statsCharts');
		let accent = '#c8f751';
		const reads: string[] = [];
		const g = globalThis as { getComputedStyle?: unknown };
		const original = g.getComputedStyle;
		g.getComputedStyle = (el: { id: string }) => {
			reads.push(el.id);
			return { getPropertyValue: (name: string) => (name === '--accent' ? accent : '') };
		};
		const documentOf = (id: string) => {
			const root = { id, theme: 'tunecrest', getAttribute: () => root.theme };
			return { documentElement: root };
		};
		const main = documentOf('main');
		const popOut = documentOf('pop-out');
		const canvas = (doc: ReturnType<typeof documentOf>) => ({ ownerDocument: doc }) as unknown as Element;
		try {
			expect([chartColours(canvas(main)), chartColours(canvas(main))].map((c) => c.bar)).toEqual(['#c8f751', '#c8f751']);
			expect(chartColours(canvas(popOut)).bar).toBe('#c8f751');
			expect(reads).toEqual(['main', 'pop-out']);
			accent = '#ff2d95';
			main.documentElement.theme = 'synthwave';
			expect(chartColours(canvas(main))).toEqual({ bar: '#ff2d95', text: '#9aa4b2', grid: 'rgba(255,255,255,0.08)', font: 'sans-serif' });
			expect(chartColours(canvas(popOut)).bar).toBe('#c8f751');
			expect(reads).toEqual(['main', 'pop-out', 'main']);
		} finally {
			g.getComputedStyle = original;
		}
	});

	it('ranks quality labels by class, unknown labels last', async () => {
		const { qualityRank } = await import('./statistics');
		expect(['Low (≤128 kbps)', 'Lossless (>320 kbps)', 'Other', 'High (257-320 kbps)'].map(qualityRank)).toEqual([3, 0, 99, 1]);
	});

	it.each([
		['de', ['Verlustfrei (>320 kbps)', 'Mittel (129-256 kbps)', 'Niedrig (≤128 kbps)', 'Other']],
		['en', ['Lossless (>320 kbps)', 'Medium (129-256 kbps)', 'Low (≤128 kbps)', 'Other']]
	] as const)('writes the class word of a quality label in %s', async (language, want) => {
		const { qualityLabel } = await import('./statistics');
		const { lang } = await import('../shared/i18n');
		lang.set(language);
		try {
			expect(['Lossless (>320 kbps)', 'Medium (129-256 kbps)', 'Low (≤128 kbps)', 'Other'].map(qualityLabel)).toEqual(want);
		} finally {
			lang.set('de');
		}
	});

	// The card's coverage above the line is grouped; the progress of a large library was not.
	it.each([
		['de', { running: true, total: 200000, done: 12345, failed: 0, coverage: 12345 }, 'Analyse läuft… 12.345/200.000'],
		['en', { running: true, total: 200000, done: 12345, failed: 1500, coverage: 12345 }, 'Analysis running… 12,345/200,000 (1,500 failed)'],
		['de', { running: true, total: 8, done: 3, failed: 1, coverage: 3 }, 'Analyse läuft… 3/8 (1 Fehler)']
	] as const)('writes the analysis progress in %s: %s', async (language, status, text) => {
		const { progressText } = await import('./extractionPoll');
		expect(progressText(status, language)).toBe(text);
	});
});

describe('stacked quality bar', () => {
	it.each([
		[
			'best class first, an unknown label last, rows without plays left out',
			[['Low (≤128 kbps)', 1], ['Sonstige', 1], ['Lossless (>320 kbps)', 2], ['Medium (129-256 kbps)', 0]],
			[['Lossless (>320 kbps)', 50, 0], ['Low (≤128 kbps)', 25, 3], ['Sonstige', 25, 99]]
		],
		['equal ranks keep the answer\'s order', [['High b', 1], ['Weird', 1], ['High a', 2]], [['High b', 25, 1], ['High a', 50, 1], ['Weird', 25, 99]]],
		['all zero draws nothing', [['Lossless (>320 kbps)', 0], ['Low (≤128 kbps)', 0]], []]
	])('%s', async (_, rows, shares) => {
		const { qualityShares } = await import('./statistics');
		const got = qualityShares(rows.map(([bitrate_range, play_count]) => ({ bitrate_range: bitrate_range as string, play_count: play_count as number })));
		expect(got.map((q) => [q.label, q.share, q.tone])).toEqual(shares);
	});
});

describe('statistics model', () => {
	/** The model started with its analysis card shown, after the card's first reads. */
	const withAnalysisCard = async () => {
		const { createStatistics } = await import('./statistics');
		const m = createStatistics();
		m.start();
		m.showAnalysis(true);
		await settle(100);
		return m;
	};
	it('takes in the whole history for "Allzeit", back to the earliest play the store keeps', async () => {
		const { periodOf } = await import('./statistics');
		const earliest = Date.UTC(2000, 0, 1);
		expect(Date.now() - periodOf('all').days * 86_400_000).toBeLessThan(earliest);
	});

	it('loads the groups, each failure alone, with the month first', async () => {
		bridge.on('get_listening_heatmap', () => {
			throw 'boom';
		});
		const { createStatistics } = await import('./statistics');
		const m = createStatistics();
		m.start();
		await settle(200);
		const s = get(m.state);
		expect(bridge.callsOf('get_top_tracks_last_n_days')[0]).toEqual({ days: 30, limit: 6 });
		expect([s.trackCount, s.artistCount, s.totalPlays, s.listeningSeconds]).toEqual([1234, 5, 42, 7300]);
		expect(s.heatmap.flat().every((l) => l === 0)).toBe(true);
		expect(s.daily[29]).toBe(29);
		expect([s.topArtist?.artist, s.dayParts, s.extraction.coverage]).toEqual(['A30', [1, 2, 3, 4], 9]);
		expect(console.error).toHaveBeenCalledWith('Failed to load heatmap:', expect.anything());
		m.destroy();
	});

	// A locked store on a refresh turned the month's, the weekdays', the hours' and the times
	// of day's bars to zeros: a history of plays shown as none at all.
	it('keeps the bars it shows when a refresh cannot read them, and takes the next read that works', async () => {
		const { createStatistics } = await import('./statistics');
		const m = createStatistics();
		m.start();
		await settle(200);
		const bars = () => {
			const s = get(m.state);
			return [s.daily[29], s.weekdays, s.hours[0], s.dayParts];
		};
		expect(bars()).toEqual([29, [1, 2, 3, 4, 5, 6, 7], 1, [1, 2, 3, 4]]);
		const readers = ['get_daily_play_counts', 'get_weekday_stats', 'get_hourly_stats', 'get_time_of_day_stats'];
		for (const c of readers)
			bridge.on(c, () => {
				throw 'database is locked';
			});
		await m.refresh();
		expect(bars()).toEqual([29, [1, 2, 3, 4, 5, 6, 7], 1, [1, 2, 3, 4]]);
		expect(console.error).toHaveBeenCalledWith('Failed to load daily play counts:', expect.anything());
		bridge.on('get_daily_play_counts', () => new Array(30).fill(2));
		bridge.on('get_weekday_stats', () => new Array(7).fill(0));
		bridge.on('get_hourly_stats', () => new Array(24).fill(5));
		bridge.on('get_time_of_day_stats', () => [0, 0, 0, 9]);
		await m.refresh();
		expect(bars()).toEqual([2, [0, 0, 0, 0, 0, 0, 0], 5, [0, 0, 0, 9]]);
		m.destroy();
	});

	// A store that could not be read said "Keine Daten." over a history of thousands of plays.
	it('tells a list whose read failed from an empty one, until a read of it succeeds', async () => {
		let broken = true;
		for (const c of ['get_top_tracks_last_n_days', 'get_genre_stats']) {
			const answer = c === 'get_genre_stats' ? [] : [{ path: '/a', title: 'T', artist: 'A', play_count: 3 }];
			bridge.on(c, () => {
				if (broken) throw 'lock poisoned';
				return answer;
			});
		}
		const { createStatistics, emptyNote } = await import('./statistics');
		const m = createStatistics();
		m.start();
		await settle(200);
		const s = get(m.state);
		expect(s.failures).toEqual({ topTracks: 'lock poisoned', genres: 'lock poisoned' });
		expect([s.topTracks, s.genres]).toEqual([[], []]);
		expect([
			emptyNote(s.failures, 'genres', 'Keine Genre-Daten.', 'de'),
			emptyNote(s.failures, 'skipped', 'Keine Skip-Daten.', 'de'),
			emptyNote(s.failures, 'topTracks', 'Keine Daten.', 'en'),
			emptyNote(s.failures, 'quality', 'Keine Daten.', 'en')
		]).toEqual(['Laden fehlgeschlagen: lock poisoned', 'Keine Skip-Daten.', 'Loading failed: lock poisoned', 'No data.']);
		// a period switch whose read works clears its own failure alone
		broken = false;
		m.setPeriod('week');
		await settle(200);
		expect(get(m.state).failures).toEqual({ genres: 'lock poisoned' });
		await m.refresh();
		await settle(50);
		expect(get(m.state).failures).toEqual({});
		expect(emptyNote(get(m.state).failures, 'genres', 'Keine Genre-Daten.', 'de')).toBe('Keine Genre-Daten.');
		m.destroy();
	});

	it('reads the library totals again when a scan has ended, until the panel goes', async () => {
		const { createStatistics } = await import('./statistics');
		let tracks = 0;
		bridge.on('library_get_stats', () => ({ track_count: tracks, artist_count: tracks ? 2 : 0 }));
		const m = createStatistics();
		m.start();
		await settle(200);
		expect([get(m.state).trackCount, get(m.state).artistCount]).toEqual([0, 0]);
		tracks = 80;
		bridge.fire('library_scan_progress', { status: 'scanning', done: 25, total: 80, current: '/music/a.mp3' });
		await settle(200);
		expect(get(m.state).trackCount).toBe(0);
		bridge.fire('library_scan_progress', { status: 'completed', done: 80, total: 80, current: '', added: 80 });
		await settle(200);
		expect([get(m.state).trackCount, get(m.state).artistCount]).toEqual([80, 2]);
		m.destroy();
		const asked = bridge.callsOf('library_get_stats').length;
		bridge.fire('library_scan_progress', { status: 'completed', done: 80, total: 80, current: '', added: 0 });
		await settle(200);
		expect(bridge.callsOf('library_get_stats').length).toBe(asked);
	});

	it('refreshes once, 200 ms after the last change of a burst', async () => {
		vi.useFakeTimers();
		const { bumpStatsEpoch } = await import('../shared/ipc');
		const { createStatistics } = await import('./statistics');
		const m = createStatistics();
		m.start();
		await settle(200);
		const before = bridge.callsOf('get_global_stats').length;
		for (let i = 0; i < 5; i++) {
			bumpStatsEpoch();
			await vi.advanceTimersByTimeAsync(150);
		}
		expect(bridge.callsOf('get_global_stats').length).toBe(before);
		await vi.advanceTimersByTimeAsync(60);
		await settle(200);
		expect(bridge.callsOf('get_global_stats').length).toBe(before + 1);
		expect(bridge.callsOf('get_quality_stats').length).toBe(2);
		m.destroy();
		bumpStatsEpoch();
		await vi.advanceTimersByTimeAsync(500);
		expect(bridge.callsOf('get_global_stats').length).toBe(before + 1);
	});

	// The figures are windows ending with today's UTC date: a panel left open overnight, or
	// through a suspended night, showed yesterday's "last 30 days" until a play ended.
	it.each([
		['runs past midnight', (ms: number) => vi.advanceTimersByTimeAsync(ms)],
		['wakes from a suspended night', async (ms: number) => {
			vi.setSystemTime(Date.now() + ms + 8 * 3_600_000);
			await vi.advanceTimersByTimeAsync(60_000);
		}]
	])('reads the figures again when the UTC day turns while the panel %s', async (_, pass) => {
		vi.useFakeTimers();
		vi.setSystemTime(Date.UTC(2026, 4, 3, 23, 58, 30));
		const { createStatistics } = await import('./statistics');
		const m = createStatistics();
		m.start();
		await vi.advanceTimersByTimeAsync(10);
		const asked = () => [bridge.callsOf('get_daily_play_counts').length, bridge.callsOf('get_top_tracks_last_n_days').length, bridge.callsOf('get_discovery_stats').length];
		// the same day: nothing read again
		await vi.advanceTimersByTimeAsync(60_000);
		expect(asked()).toEqual([1, 1, 1]);
		await pass(2 * 60_000);
		await vi.advanceTimersByTimeAsync(10);
		expect(asked()).toEqual([2, 2, 2]);
		// once per day, not once per look at the clock
		await vi.advanceTimersByTimeAsync(10 * 60_000);
		expect(asked()).toEqual([2, 2, 2]);
		m.destroy();
		vi.setSystemTime(Date.now() + 86_400_000);
		await vi.advanceTimersByTimeAsync(120_000);
		expect(asked()).toEqual([2, 2, 2]);
	});

	it('keeps the newest period answer when an older one arrives late', async () => {
		let releaseWeek: () => void = () => {};
		bridge.on('get_top_tracks_last_n_days', ({ days }) =>
			days === 7 ? new Promise((r) => (releaseWeek = () => r([{ path: '/week', title: 'W', artist: 'A', play_count: 1 }]))) : [{ path: `/p${days}`, title: 'T', artist: 'A', play_count: 2 }]
		);
		const { createStatistics } = await import('./statistics');
		const m = createStatistics();
		m.start();
		await settle(100);
		m.setPeriod('week');
		await settle(20);
		m.setPeriod('year');
		await settle(100);
		releaseWeek();
		await settle(100);
		expect(get(m.state).topTracks.map((t) => t.path)).toEqual(['/p365']);
		expect(get(m.state).topArtist?.artist).toBe('A365');
		m.destroy();
	});

	it('shows the top figures under their own period until the chosen period has answered', async () => {
		vi.useFakeTimers();
		let releaseArtist: () => void = () => {};
		const { createStatistics } = await import('./statistics');
		const m = createStatistics();
		m.start();
		await vi.advanceTimersByTimeAsync(10);
		expect(get(m.state)).toMatchObject({ period: 'month', topPeriod: 'month', topArtist: { artist: 'A30' } });
		// a long history: the new period's top artist takes its time
		bridge.on('get_top_artists_last_n_days', ({ days }) => new Promise((r) => (releaseArtist = () => r([{ artist: `A${days}`, plays: 1 }]))));
		m.setPeriod('all');
		await vi.advanceTimersByTimeAsync(1000);
		const waiting = get(m.state);
		expect([waiting.period, waiting.topPeriod, waiting.topTracks.map((t) => t.path), waiting.topArtist?.artist]).toEqual(['all', 'month', ['/t30'], 'A30']);
		releaseArtist();
		await vi.advanceTimersByTimeAsync(0);
		const shown = get(m.state);
		expect([shown.topPeriod, shown.topTracks.map((t) => t.path), shown.topArtist?.artist]).toEqual(['all', ['/t36500'], 'A36500']);
		m.destroy();
	});

	it('writes the figures of all groups at once, a slow group holding them back at most 250 ms', async () => {
		vi.useFakeTimers();
		let releaseQuality: (v: unknown) => void = () => {};
		bridge.on('get_quality_stats', () => new Promise((r) => (releaseQuality = r)));
		const { createStatistics } = await import('./statistics');
		const m = createStatistics();
		const writes: number[] = [];
		const stop = m.state.subscribe((s) => writes.push(s.trackCount));
		m.start();
		await vi.advanceTimersByTimeAsync(10);
		// Everything but the quality answered: nothing is shown yet.
		expect(bridge.callsOf('get_quality_stats')).toHaveLength(1);
		expect(writes).toEqual([0]);
		releaseQuality([{ bitrate_range: 'High', play_count: 2 }]);
		await vi.advanceTimersByTimeAsync(0);
		expect(writes).toEqual([0, 1234]);
		expect(get(m.state)).toMatchObject({ totalPlays: 42, topArtist: { artist: 'A30' }, quality: [{ bitrate_range: 'High', play_count: 2 }] });
		expect(get(m.state).extraction.coverage).toBe(9);

		// A quality read that never answers: the rest shows 250 ms after the first figure.
		bridge.on('get_quality_stats', () => new Promise(() => {}));
		bridge.on('library_get_stats', () => ({ track_count: 7, artist_count: 1 }));
		void m.refresh();
		await vi.advanceTimersByTimeAsync(240);
		expect(get(m.state).trackCount).toBe(1234);
		await vi.advanceTimersByTimeAsync(20);
		expect(get(m.state).trackCount).toBe(7);
		expect(writes).toHaveLength(3);
		// A period change while the read still hangs shows at once once its own group ends.
		m.setPeriod('week');
		await vi.advanceTimersByTimeAsync(0);
		expect(get(m.state).topArtist?.artist).toBe('A30');
		await vi.advanceTimersByTimeAsync(260);
		expect(get(m.state).topArtist?.artist).toBe('A7');
		stop();
		m.destroy();
	});

	it('starts one report, clears the busy mark on done or on a failure, and offers the new file', async () => {
		let latest: string | null = null;
		bridge.on('report_status', () => ({ latest_path: latest }));
		bridge.on('report_generate', () => null);
		bridge.on('report_open', () => null);
		const { createStatistics } = await import('./statistics');
		const m = createStatistics();
		m.start();
		await settle(100);
		void m.generateReport();
		void m.generateReport();
		await settle();
		expect(bridge.callsOf('report_generate')).toHaveLength(1);
		expect(get(m.state)).toMatchObject({ reportBusy: true, message: 'Bericht wird erstellt…' });
		latest = '/db/reports/r.html';
		bridge.fire('report:done', { path: latest });
		await settle(50);
		expect(get(m.state)).toMatchObject({ reportBusy: false, message: '✓ Bericht fertig.', reportPath: latest });
		await m.openReport();
		expect(bridge.callsOf('report_open')).toEqual([{ path: latest }]);

		void m.generateReport();
		await settle();
		bridge.fire('report:error', { message: 'Schreiben fehlgeschlagen', log_path: '/x.log' });
		await settle();
		expect(get(m.state)).toMatchObject({ reportBusy: false, message: 'Fehler: Schreiben fehlgeschlagen' });

		bridge.on('report_generate', () => {
			throw 'Report-Generierung läuft bereits';
		});
		await m.generateReport();
		expect(get(m.state)).toMatchObject({ reportBusy: false, message: 'Fehler: Report-Generierung läuft bereits' });
		m.destroy();
	});

	// Started in another window, or here before the panel was closed: the run tells its steps
	// to every window, and one the panel did not start was offered a start the program
	// refused with „Report-Generierung läuft bereits".
	it('follows a report run it did not start from its first step to its end', async () => {
		let latest: string | null = '/db/reports/old.html';
		bridge.on('report_status', () => ({ latest_path: latest }));
		bridge.on('report_generate', () => {
			throw 'Report-Generierung läuft bereits';
		});
		const { createStatistics } = await import('./statistics');
		const m = createStatistics();
		m.start();
		await settle(100);
		expect(get(m.state)).toMatchObject({ reportBusy: false, reportPath: latest });

		for (const [end, payload, message] of [
			['report:done', { path: '/db/reports/new.html' }, '✓ Bericht fertig.'],
			['report:error', { message: 'Schreiben fehlgeschlagen', log_path: '/x.log' }, 'Fehler: Schreiben fehlgeschlagen']
		] as const) {
			bridge.fire('report:progress', 'aggregating data …');
			await settle();
			expect(get(m.state)).toMatchObject({ reportBusy: true, message: 'Bericht wird erstellt…' });
			bridge.fire('report:progress', 'timeline: starting');
			await m.generateReport();
			expect(bridge.callsOf('report_generate')).toHaveLength(0);
			expect(get(m.state)).toMatchObject({ reportBusy: true, message: 'Bericht wird erstellt…' });
			if (end === 'report:done') latest = '/db/reports/new.html';
			bridge.fire(end, payload);
			await settle(50);
			expect(get(m.state)).toMatchObject({ reportBusy: false, message, reportPath: '/db/reports/new.html' });
		}
		m.destroy();
	});

	it('offers the report just made when the reading of the newest report asked as the panel opened answers after it', async () => {
		let opening: ((v: unknown) => void) | null = null;
		bridge.on('report_status', () => new Promise((r) => (opening = r)));
		bridge.on('report_generate', () => null);
		const { createStatistics } = await import('./statistics');
		const m = createStatistics();
		m.start();
		await vi.waitFor(() => expect(opening).not.toBeNull());
		const first = opening!;
		bridge.on('report_status', () => ({ latest_path: '/db/reports/new.html' }));
		await m.generateReport();
		bridge.fire('report:done', { path: '/db/reports/new.html' });
		await vi.waitFor(() => expect(get(m.state).reportPath).toBe('/db/reports/new.html'));
		first({ latest_path: '/db/reports/old.html' });
		await settle(50);
		expect(get(m.state).reportPath).toBe('/db/reports/new.html');
		m.destroy();
	});

	it('a report run that went with the program (a restart) frees the button; one that finished meanwhile is offered', async () => {
		let latest: string | null = '/db/reports/old.html';
		bridge.on('report_status', () => ({ latest_path: latest }));
		bridge.on('report_generate', () => null);
		const { writable } = await import('svelte/store');
		const connection = writable({ connected: true, reconnects: 0 });
		const { createStatistics } = await import('./statistics');
		const m = createStatistics({ connection });
		m.start();
		await settle(100);

		const restart = async () => {
			connection.set({ connected: false, reconnects: get(connection).reconnects });
			connection.set({ connected: true, reconnects: get(connection).reconnects + 1 });
			await settle(50);
		};
		void m.generateReport();
		await settle();
		await restart();
		expect(get(m.state)).toMatchObject({ reportBusy: false, message: 'Fehler: Verbindung zum Programm getrennt', reportPath: '/db/reports/old.html' });

		void m.generateReport();
		await settle();
		expect(bridge.callsOf('report_generate')).toHaveLength(2);
		latest = '/db/reports/new.html';
		await restart();
		expect(get(m.state)).toMatchObject({ reportBusy: false, message: '✓ Bericht fertig.', reportPath: latest });

		// Nothing running: a return changes no message.
		await restart();
		expect(get(m.state).message).toBe('✓ Bericht fertig.');
		m.destroy();
	});

	// What changed while the page was away (the machine asleep, the program restarted) sent
	// events no one heard: the figures are read again once the bridge is back.
	it('reads the figures again when the bridge is back after a loss', async () => {
		let plays = 42;
		bridge.on('get_global_stats', () => ({ total_plays: plays, total_listening_time: 7300 }));
		const { writable } = await import('svelte/store');
		const connection = writable({ connected: true, reconnects: 0 });
		const { createStatistics } = await import('./statistics');
		const m = createStatistics({ connection });
		m.start();
		await settle(100);
		expect(get(m.state).totalPlays).toBe(42);
		connection.set({ connected: false, reconnects: 0 });
		plays = 57;
		await settle(50);
		expect(get(m.state).totalPlays).toBe(42);
		connection.set({ connected: true, reconnects: 1 });
		await settle(100);
		expect(get(m.state).totalPlays).toBe(57);
		expect(bridge.callsOf('get_quality_stats')).toHaveLength(2);
		m.destroy();
	});

	it('opens the report in a new tab of the bridge in a browser, where no desktop opener exists', async () => {
		bridge.on('report_status', () => ({ latest_path: '/db/reports/mavelin-report-2026 12.html' }));
		bridge.on('report_open', () => null);
		const { createStatistics } = await import('./statistics');
		const m = createStatistics();
		m.start();
		await settle(100);
		const open = vi.fn();
		vi.stubGlobal('open', open);
		vi.stubGlobal('location', new URL('http://127.0.0.1:4711/?token=t%2B1'));
		delete (globalThis as { webkit?: unknown }).webkit;
		await m.openReport();
		expect(open).toHaveBeenCalledWith('/reports/mavelin-report-2026%2012.html?token=t%2B1', '_blank', 'noopener');
		expect(bridge.callsOf('report_open')).toEqual([]);
		m.destroy();
	});

	it('polls the analysis every second until it ends, then reloads the features once', async () => {
		vi.useFakeTimers();
		let polls = 0;
		bridge.on('extract_all_features', () => null);
		bridge.on('reload_feature_store', () => null);
		bridge.on('get_extraction_status', () => ({ running: ++polls < 4, total: 10, done: polls, failed: 0, coverage: polls }));
		const { createStatistics } = await import('./statistics');
		const m = createStatistics();
		m.start();
		await settle(100);
		await m.startAnalysis();
		void m.startAnalysis();
		await settle(50);
		await vi.advanceTimersByTimeAsync(5000);
		expect(bridge.callsOf('reload_feature_store')).toHaveLength(1);
		const after = bridge.callsOf('get_extraction_status').length;
		await vi.advanceTimersByTimeAsync(3000);
		expect(bridge.callsOf('get_extraction_status').length).toBe(after);
		m.destroy();
	});

	// Opened while a run started elsewhere goes on (the phone page, another window, this panel
	// before it was closed), the card read once stood at that reading for good.
	it.each([
		['the panel opens', false],
		['the card is shown', true]
	])('an analysis under way when %s is followed to its end', async (_, byCard) => {
		vi.useFakeTimers();
		let done = 3;
		bridge.on('get_extraction_status', () => ({ running: done < 6, total: 6, done, failed: 0, coverage: done }));
		bridge.on('reload_feature_store', () => null);
		const { createStatistics } = await import('./statistics');
		const m = createStatistics();
		if (byCard) bridge.on('get_extraction_status', () => ({ running: false, total: 0, done: 0, failed: 0, coverage: 0 }));
		m.start();
		await settle(100);
		if (byCard) {
			bridge.on('get_extraction_status', () => ({ running: done < 6, total: 6, done, failed: 0, coverage: done }));
			m.showAnalysis(true);
			await settle(50);
		}
		expect(get(m.state).extraction).toMatchObject({ running: true, done: 3 });
		done = 4;
		await vi.advanceTimersByTimeAsync(1000);
		expect(get(m.state).extraction).toMatchObject({ running: true, done: 4 });
		done = 6;
		await vi.advanceTimersByTimeAsync(1000);
		expect(get(m.state).extraction).toMatchObject({ running: false, done: 6, coverage: 6 });
		expect(bridge.callsOf('reload_feature_store')).toHaveLength(1);
		expect(bridge.callsOf('cancel_extraction')).toEqual([]);
		const after = bridge.callsOf('get_extraction_status').length;
		await vi.advanceTimersByTimeAsync(3000);
		expect(bridge.callsOf('get_extraction_status').length).toBe(after);
		m.destroy();
	});

	// A screen reader user pressing "Analyse starten" heard nothing of the run: the progress
	// line beside the button is no live region, and a run that ended said nothing either.
	// Told are its start and its end, once each, in the language shown; not each reading.
	// The start is told in words ("1 von 12.345"): the line's "1/12.345" was read out as
	// "1 slash 12 345".
	it.each([
		['started here', false],
		['under way as the panel opens', true]
	])('a screen reader is told when an analysis %s starts and ends, and nothing between', async (_, underWay) => {
		vi.useFakeTimers();
		const { translateIn } = await import('$lib/shared/i18n');
		let run = { running: underWay, done: underWay ? 4 : 0 };
		bridge.on('extract_all_features', () => ((run = { running: true, done: 1 }), null));
		bridge.on('reload_feature_store', () => null);
		bridge.on('get_extraction_status', () => ({ running: run.running, total: 12345, done: run.done, failed: 0, coverage: 20000 + run.done }));
		const { createStatistics } = await import('./statistics');
		const m = createStatistics();
		m.start();
		await settle(100);
		m.showAnalysis(true);
		await settle(50);
		const said = (language: 'de' | 'en') => {
			const s = get(m.state).analysisSaid;
			return s ? translateIn(language, s.key, s.params) : null;
		};
		expect(said('de')).toBeNull();
		if (!underWay) {
			await m.startAnalysis();
			expect([said('de'), said('en')]).toEqual(['Analyse läuft… 1 von 12.345', 'Analysis running… 1 of 12,345']);
		}
		const told = said('de');
		for (const done of [5, 6, 7]) {
			run.done = done;
			await vi.advanceTimersByTimeAsync(1000);
			expect(said('de')).toBe(told);
		}
		run = { running: false, done: 12345 };
		await vi.advanceTimersByTimeAsync(1000);
		expect([said('de'), said('en')]).toEqual(['32.345 Tracks analysiert', '32,345 tracks analysed']);
		m.destroy();
	});

	// The start's answer waits for the tracks to be gathered: a second press meanwhile was
	// refused as already running and said so over the run the first had started.
	it('a second press while the start waits for its answer sends nothing', async () => {
		let answer: () => void = () => {};
		let running = false;
		bridge.on('get_extraction_status', () => ({ running, total: 3, done: 0, failed: 0, coverage: 0 }));
		bridge.on('extract_all_features', () => {
			if (running) throw 'Analyse läuft bereits';
			running = true;
			return new Promise<null>((resolve) => (answer = () => resolve(null)));
		});
		const m = await withAnalysisCard();
		const first = m.startAnalysis();
		await settle();
		expect(get(m.state).analysisStarting).toBe(true);
		await m.startAnalysis();
		answer();
		await first;
		expect(bridge.callsOf('extract_all_features')).toHaveLength(1);
		expect(get(m.state)).toMatchObject({ message: null, analysisStarting: false, extraction: { running: true } });
		m.destroy();
	});

	it('a start refused because a run started elsewhere goes on follows that run', async () => {
		vi.useFakeTimers();
		let status = { running: false, total: 0, done: 0, failed: 0, coverage: 2 };
		bridge.on('get_extraction_status', () => status);
		bridge.on('reload_feature_store', () => null);
		const m = await withAnalysisCard();
		status = { running: true, total: 5, done: 2, failed: 0, coverage: 2 };
		bridge.on('extract_all_features', () => {
			throw 'Analyse läuft bereits';
		});
		await m.startAnalysis();
		expect(get(m.state)).toMatchObject({ message: 'Analyse: Analyse läuft bereits', extraction: { running: true, done: 2 } });
		status = { running: false, total: 5, done: 5, failed: 0, coverage: 5 };
		await vi.advanceTimersByTimeAsync(1000);
		expect(get(m.state).extraction).toMatchObject({ running: false, coverage: 5 });
		expect(bridge.callsOf('reload_feature_store')).toHaveLength(1);
		m.destroy();
	});

	it('after „Abbrechen" on an analysis started elsewhere, the card follows it to its end', async () => {
		vi.useFakeTimers();
		let status = { running: true, total: 10, done: 3, failed: 0, coverage: 3 };
		bridge.on('get_extraction_status', () => status);
		bridge.on('cancel_extraction', () => void (status = { ...status, running: false, done: 4, coverage: 4 }));
		bridge.on('reload_feature_store', () => null);
		const m = await withAnalysisCard();
		await vi.advanceTimersByTimeAsync(1000);
		expect(get(m.state).extraction.running).toBe(true);
		await m.cancelAnalysis();
		await vi.advanceTimersByTimeAsync(2500);
		expect(get(m.state).extraction).toMatchObject({ running: false, done: 4, coverage: 4 });
		const after = bridge.callsOf('get_extraction_status').length;
		await vi.advanceTimersByTimeAsync(3000);
		expect(bridge.callsOf('get_extraction_status').length).toBe(after);
		m.destroy();
	});

	it('plays one listed track at a time and logs a failed play', async () => {
		const { createStatistics } = await import('./statistics');
		const pending: (() => void)[] = [];
		const played: string[] = [];
		const m = createStatistics({
			play: (path) => {
				played.push(path);
				if (path === '/bad') return Promise.reject(new Error('gone'));
				return new Promise<void>((resolve) => pending.push(resolve));
			}
		});
		const first = m.playTopTrack('/a');
		await m.playTopTrack('/b'); // dropped: the first is still being found
		pending[0]();
		await first;
		await m.playTopTrack('/bad');
		const next = m.playTopTrack('/c');
		pending[1]();
		await next;
		expect(played).toEqual(['/a', '/bad', '/c']);
		expect(console.error).toHaveBeenCalledWith('Failed to play top track:', expect.any(Error));
	});
});
