// A recommendation card as a screen reader meets it among the others of its list: the card
// (on a phone, each of its row's buttons) names its track, so that buttons named alike on
// every card say what they act on; and the panel tells what became of the list a tab asked for.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { describedBy } from '$lib/shared/testing/descriptions';
import { installFakeBridge, type FakeBridge } from '$lib/shared/testing/fakeBridge';

let bridge: FakeBridge;
beforeEach(() => {
	bridge = installFakeBridge({ page: false });
	vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
	bridge.uninstall();
	vi.restoreAllMocks();
	vi.unstubAllGlobals();
});

describe('recommendation card', () => {
	it.each([
		[{ path: '/m/Björk - Jóga.flac', title: 'Jóga', artist: 'Björk' }, 'Björk – Jóga'],
		[{ path: '/m/ohne Tags.mp3' }, 'ohne Tags']
	])('names the card after its track (%j)', async (record, name) => {
		vi.resetModules();
		const { render } = await import('svelte/server');
		const { toRecommendation } = await import('$lib/recommendations/recommendations');
		const { default: RecommendationCard } = await import('./RecommendationCard.svelte');
		const html = render(RecommendationCard, { props: { rec: toRecommendation({ ...record, reason: 'Oft gehört', score: 0.5 }) } }).body;
		expect(html).toMatch(new RegExp(`<article[^>]*aria-label="${name}"`));
	});

	it.each([
		[{ path: '/m/Intro.mp3', title: 'Intro', artist: 'Björk' }, 'Intro Björk'],
		[{ path: '/m/ohne Tags.mp3' }, 'ohne Tags']
	])('describes each button of a phone row by its track (%j)', async (record, description) => {
		vi.resetModules();
		vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile' });
		const { render } = await import('svelte/server');
		const { toRecommendation } = await import('$lib/recommendations/recommendations');
		const { default: RecommendationCard } = await import('./RecommendationCard.svelte');
		const html = render(RecommendationCard, { props: { rec: toRecommendation({ ...record, reason: 'Oft gehört', score: 0.5 }) } }).body;
		const buttons = [...html.matchAll(/<button[^>]*aria-label="([^"]+)"[^>]*>/g)];
		expect(buttons.map((m) => m[1])).toEqual(['Zur Queue', 'Abspielen', 'Mehr']);
		for (const [tag] of buttons) expect(describedBy(html, tag).join(' ')).toBe(description);
	});

	it.each([
		[{ path: '/m/Nordlicht.flac', title: '  Polarlicht ', artist: ' \u200b' }, 'Polarlicht', 'PO'],
		[{ path: '/m/Nordlicht.flac', title: '\u200b\u200d', artist: '\ufeff' }, 'Nordlicht', 'NO']
	])('names a phone row with blank or invisible tags by what it has (%j)', async (record, title, initials) => {
		vi.resetModules();
		vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile' });
		const { render } = await import('svelte/server');
		const { toRecommendation } = await import('$lib/recommendations/recommendations');
		const { default: RecommendationCard } = await import('./RecommendationCard.svelte');
		const html = render(RecommendationCard, { props: { rec: toRecommendation({ ...record, reason: 'Oft gehört', score: 0.5 }) } }).body.replace(/<!--[^>]*-->/g, '');
		expect(/<span class="mono[^"]*"[^>]*>\s*(.*?)\s*<\/span>/s.exec(html)?.[1]).toBe(initials);
		expect(/<b class="title[^"]*"[^>]*>(.*?)<\/b>/s.exec(html)?.[1]).toBe(title);
	});

	// A tab chosen by keyboard leaves the focus on it, and the list below changes out of sight:
	// a status region on the page before the answer reads out whether it loads, failed, came
	// empty or how many tracks it holds, as the panel shows them.
	it.each([
		['loading', false, () => new Promise(() => {}), 'Empfehlungen werden geladen …'],
		['failed', true, () => Promise.reject('Failed to get hourly stats: locked'), 'Empfehlungen konnten nicht geladen werden: Failed to get hourly stats: locked'],
		['empty', true, () => [], 'Noch keine Empfehlungen — hör ein paar Titel, damit ich dich kennenlernen kann.'],
		['answered', true, () => [{ path: '/m/a.mp3', reason: 'Einer deiner Favoriten', score: 0.5 }, { path: '/m/b.mp3', reason: 'Einer deiner Favoriten', score: 0.4 }], '2 Titel']
	])('reads out a list that is %s', async (_, answered, answer, said) => {
		vi.resetModules();
		bridge.on('get_recommendations', answer);
		const { render } = await import('svelte/server');
		const { recommendations } = await import('$lib/recommendations/recommendations');
		const { default: ForYouPanel } = await import('./ForYouPanel.svelte');
		const loading = recommendations.loadForYou();
		if (answered) await loading;
		const html = render(ForYouPanel, { props: {} }).body.replace(/<!--[^>]*-->/g, '');
		expect([...html.matchAll(/<p[^>]*role="status"[^>]*>([^<]*)<\/p>/g)].map((m) => m[1])).toEqual([said]);
	});
});
