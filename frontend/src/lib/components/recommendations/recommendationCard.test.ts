// A recommendation card as a screen reader meets it among the others of its list: the card
// (on a phone, each of its row's buttons) names its track, so that buttons named alike on
// every card say what they act on.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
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
		const texts = new Map([...html.matchAll(/<(?:b|small)[^>]*\sid="([^"]+)"[^>]*>([^<]*)</g)].map((m) => [m[1], m[2]]));
		const buttons = [...html.matchAll(/<button[^>]*aria-label="([^"]+)"[^>]*>/g)];
		expect(buttons.map((m) => m[1])).toEqual(['Zur Queue', 'Abspielen', 'Mehr']);
		for (const [tag] of buttons) {
			const ids = /aria-describedby="([^"]+)"/.exec(tag)?.[1].split(' ') ?? [];
			expect(ids.map((id) => texts.get(id)).join(' ')).toBe(description);
		}
	});
});
