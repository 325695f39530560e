// A recommendation card as a screen reader meets it among the others of its list: the card
// names its track, so that its buttons, named alike on every card, say what they act on.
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
});
